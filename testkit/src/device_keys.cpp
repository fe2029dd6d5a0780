/*
 * Builds X.509 key pairs with OpenSSL and bundles them into device identities for tests. Each
 * identity has a self-signed root that signs a host certificate and two device certificates, and
 * it can be written out as a pair record in XML plist form. The two shared identities are built on
 * first use and then stay the same for the whole process.
 */
#include "lk/testkit/device_keys.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <stdexcept>

#include "lk/testkit/shared_keys.hpp"

namespace lk::testkit {

namespace {

// The BIO owns the memory behind the pointer, so the text must be copied before the caller frees
// the BIO.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

EVP_PKEY* read_key(const base::SecretString& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return key;
}

X509* read_cert(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return cert;
}

}  // namespace

// Without an issuer the certificate is self-signed; with one, the issuer's PEM texts are parsed
// again for its key and subject name. A shared key name counts only for RSA; an EC request
// generates a new P-256 key whatever the name.
KeyPair make_key_pair(const std::string& common_name, KeyKind kind, const KeyPair* issuer,
                      std::string_view shared_key) {
  EVP_PKEY* key = nullptr;
  if (kind == KeyKind::Rsa2048 && !shared_key.empty())
    key = read_key(shared_rsa_key(shared_key));
  else if (kind == KeyKind::Rsa2048)
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", std::size_t{2048});
  else
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  if (key == nullptr) throw std::runtime_error("key generation failed");
  X509* cert = X509_new();
  // X.509 versions are stored counting from zero, so 2 means version 3.
  X509_set_version(cert, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // Clearing the top bit keeps the serial positive without an extra leading byte in DER: 0xFF
  // becomes 0x7F.
  serial[0] &= 0x7F;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert));
  BN_free(bn);
  // Starting an hour in the past lets a peer whose clock runs slightly behind accept the
  // certificate at once.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 60L * 60 * 24 * 365 * 10);
  X509_NAME* name = X509_NAME_new();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1, 0);
  X509_set_subject_name(cert, name);
  X509_set_pubkey(cert, key);

  EVP_PKEY* signer = key;
  X509* issuer_cert = nullptr;
  if (issuer != nullptr) {
    signer = read_key(issuer->key_pem);
    issuer_cert = read_cert(issuer->cert_pem);
    X509_set_issuer_name(cert, X509_get_subject_name(issuer_cert));
  } else {
    X509_set_issuer_name(cert, name);
  }
  X509_sign(cert, signer, EVP_sha256());

  KeyPair out;
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, cert);
  out.cert_pem = bio_text(cb);
  BIO_free(cb);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  std::string k = bio_text(kb);
  out.key_pem = base::SecretString(std::string_view(k));
  // The private key also passed through this ordinary string, which is wiped once the SecretString
  // has been built from it.
  base::wipe_string(k);
  BIO_free(kb);

  // A self-signed certificate uses one key object under both names, so an unconditional free would
  // release it twice.
  if (signer != key) EVP_PKEY_free(signer);
  X509_free(issuer_cert);
  X509_NAME_free(name);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// The private keys of host and root go in, but the device's own key does not; other_device is left
// out entirely.
wire::plist::Dictionary DeviceIdentity::pair_record_dict() const {
  using wire::plist::Data;
  auto data = [](std::string_view s) { return Data(s.begin(), s.end()); };
  return wire::plist::Dictionary{
      {"DeviceCertificate", data(device.cert_pem)},
      {"EscrowBag", Data(escrow_bag)},
      {"HostCertificate", data(host.cert_pem)},
      {"HostID", host_id},
      {"HostPrivateKey", data(host.key_pem.view())},
      {"RootCertificate", data(root.cert_pem)},
      {"RootPrivateKey", data(root.key_pem.view())},
      {"SystemBUID", system_buid},
      {"WiFiMACAddress", "a4:b1:c2:d3:e4:f5"},
  };
}

std::vector<std::uint8_t> plist_xml_bytes(const wire::plist::Dictionary& d) {
  auto xml = wire::encode_plist_xml(wire::plist::Value(d));
  if (!xml) throw std::runtime_error("pair record not writable");
  return std::vector<std::uint8_t>(xml->begin(), xml->end());
}

std::vector<std::uint8_t> DeviceIdentity::pair_record_bytes() const { return plist_xml_bytes(pair_record_dict()); }

namespace {
DeviceIdentity make_identity(std::string host_id, const std::string& keys) {
  DeviceIdentity id;
  id.host_id = std::move(host_id);
  // The root must exist first because the other three pairs are signed with it.
  id.root = make_key_pair("Root Certification Authority", KeyKind::Rsa2048, nullptr, keys + "-root");
  id.host = make_key_pair("Host", KeyKind::Rsa2048, &id.root, keys + "-host");
  id.device = make_key_pair("Device", KeyKind::Rsa2048, &id.root, keys + "-device");
  id.other_device = make_key_pair("Device", KeyKind::Rsa2048, &id.root, keys + "-other-device");
  return id;
}
}  // namespace

const DeviceIdentity& test_identity() {
  static const DeviceIdentity id = make_identity("5A1C6B43-0D6A-4F7A-9C51-3B7E2D9F8A10", "identity");
  return id;
}

const DeviceIdentity& second_identity() {
  static const DeviceIdentity id = make_identity("0B7F3E21-9A4C-4D2B-8E61-7C5D4A3B2F19", "second-identity");
  return id;
}

}  // namespace lk::testkit
