// The simulated device's side of Pair: it checks the request as a device would (its fields,
// the protocol version, certificates that parse, a root that signed the host and device
// certificates, a device certificate carrying the device's own key, no secret of the host),
// answers as the test scripted, and trusts an accepted host from then on.
#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <stdexcept>

#include "lk/testkit/device.hpp"

namespace lk::testkit {

using wire::plist::Dictionary;
using wire::plist::Value;

namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Cert = std::unique_ptr<X509, X509Free>;
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

Cert read_cert(const wire::plist::Data& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  // A failed parse leaves entries in the thread's OpenSSL error queue, where a later SSL_get_error
  // call could take them for its own failure.
  ERR_clear_error();
  return cert;
}

Pkey read_private_key(const base::SecretString& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

// Checks the signature alone, not dates or names. X509_verify can return a negative value as well
// as 0, so only 1 counts as success.
bool signed_by(X509* cert, EVP_PKEY* issuer) {
  bool ok = X509_verify(cert, issuer) == 1;
  ERR_clear_error();
  return ok;
}

// The request's PairRecord certificates, checked; none when the device refuses them.
struct PairCerts {
  std::string host_id;
  Cert host;
  Cert root;
  std::string device_pem;
};

// Field checks come first, then parsing, then signatures. The device certificate is passed on as
// PEM text rather than as a parsed object, because answer_pair builds the TLS context from that
// text.
std::optional<PairCerts> check_pair_record(const Dictionary& record, EVP_PKEY* device_key) {
  for (const char* secret : {"HostPrivateKey", "RootPrivateKey", "EscrowBag", "WiFiMACAddress"}) {
    if (record.contains(secret)) return std::nullopt;
  }
  const Value* host_id = record.find("HostID");
  if (host_id == nullptr || host_id->as_string() == nullptr || host_id->as_string()->empty()) {
    return std::nullopt;
  }
  // SystemBUID may be missing, but if present it must be a string.
  if (const Value* buid = record.find("SystemBUID");
      buid != nullptr && buid->as_string() == nullptr) {
    return std::nullopt;
  }
  auto data = [&](const char* key) -> const wire::plist::Data* {
    const Value* v = record.find(key);
    return v != nullptr ? v->as_data() : nullptr;
  };
  const auto* device_pem = data("DeviceCertificate");
  const auto* host_pem = data("HostCertificate");
  const auto* root_pem = data("RootCertificate");
  if (device_pem == nullptr || host_pem == nullptr || root_pem == nullptr) return std::nullopt;
  Cert device = read_cert(*device_pem);
  Cert host = read_cert(*host_pem);
  Cert root = read_cert(*root_pem);
  if (!device || !host || !root) return std::nullopt;
  // This key is borrowed from root and must not be freed. It also has to verify root itself, so a
  // root signed by another authority is refused.
  EVP_PKEY* root_key = X509_get0_pubkey(root.get());
  if (root_key == nullptr || !signed_by(root.get(), root_key) || !signed_by(host.get(), root_key) ||
      !signed_by(device.get(), root_key)) {
    return std::nullopt;
  }
  // EVP_PKEY_eq returns 0 for different keys and negative values when they can't be compared, so a
  // test for non-zero would accept a mismatch.
  if (EVP_PKEY_eq(X509_get0_pubkey(device.get()), device_key) != 1) return std::nullopt;
  return PairCerts{*host_id->as_string(), std::move(host), std::move(root),
                   std::string(device_pem->begin(), device_pem->end())};
}

}  // namespace

// One accepted pairing. It owns its TLS context as well as the certificates; SSL_CTX_free accepts
// null, so an entry without a context can be destroyed too.
struct SimDevice::PairedHost {
  std::string host_id;
  Cert host;
  Cert root;
  SSL_CTX* ctx = nullptr;
  ~PairedHost() { SSL_CTX_free(ctx); }
};

// The delete has to stand after the full definition of PairedHost, so that its destructor runs and
// frees the certificates and the context.
void SimDevice::PairedHostDeleter::operator()(PairedHost* p) const { delete p; }

const std::vector<std::uint8_t>& sim_escrow_bag() {
  static const std::vector<std::uint8_t> bag = {0x45, 0x53, 0x43, 0x52, 0x4F, 0x57, 0x00, 0x01,
                                                0x9A, 0x7C, 0x33, 0xD1, 0x02, 0xFE, 0x10, 0x88};
  return bag;
}

std::vector<std::uint8_t> device_public_key_pem(const KeyPair& device) {
  Pkey key = read_private_key(device.key_pem);
  if (!key) throw std::runtime_error("device key unreadable");
  // For an RSA key the type-specific form is the PKCS#1 one, headed "RSA PUBLIC KEY", rather than
  // the general SubjectPublicKeyInfo form.
  OSSL_ENCODER_CTX* ctx = OSSL_ENCODER_CTX_new_for_pkey(key.get(), OSSL_KEYMGMT_SELECT_PUBLIC_KEY,
                                                        "PEM", "type-specific", nullptr);
  unsigned char* data = nullptr;
  std::size_t len = 0;
  bool ok = ctx != nullptr && OSSL_ENCODER_to_data(ctx, &data, &len) == 1;
  OSSL_ENCODER_CTX_free(ctx);
  if (!ok) throw std::runtime_error("device public key not encodable");
  std::vector<std::uint8_t> out(data, data + len);
  OPENSSL_free(data);
  return out;
}

void SimDevice::script_pair(std::vector<PairAnswer> answers) {
  std::lock_guard lk(m_);
  // New answers go behind those still waiting, and answer_pair takes them from the front.
  for (auto& a : answers) pair_script_.push_back(std::move(a));
}

std::vector<std::string> SimDevice::paired_host_ids() const {
  std::lock_guard lk(m_);
  std::vector<std::string> ids;
  for (const auto& p : paired_) ids.push_back(p->host_id);
  return ids;
}

bool SimDevice::trusts_host_id(const std::string& host_id) const {
  std::lock_guard lk(m_);
  for (const auto& p : paired_) {
    if (p->host_id == host_id) return true;
  }
  return false;
}

// Compares public keys rather than whole certificates, so a reissued certificate with the same key
// still matches. Either the host's or the root's key is enough.
bool SimDevice::trusts_paired_client(X509* leaf) const {
  std::lock_guard lk(m_);
  EVP_PKEY* presented = X509_get0_pubkey(leaf);
  for (const auto& p : paired_) {
    for (X509* trusted : {p->host.get(), p->root.get()}) {
      if (EVP_PKEY_eq(X509_get0_pubkey(trusted), presented) == 1) return true;
    }
  }
  return false;
}

bool SimDevice::client_of_host(X509* leaf, const std::string& host_id) const {
  EVP_PKEY* presented = X509_get0_pubkey(leaf);
  // The built-in identity need not be in paired_, so its certificates are compared separately,
  // before the lock is taken.
  if (host_id == identity_.host_id) {
    for (const std::string* pem : {&identity_.host.cert_pem, &identity_.root.cert_pem}) {
      BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
      X509* trusted = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      bool same = trusted != nullptr && EVP_PKEY_eq(X509_get0_pubkey(trusted), presented) == 1;
      X509_free(trusted);
      if (same) return true;
    }
  }
  std::lock_guard lk(m_);
  for (const auto& p : paired_) {
    // Pairing again adds another entry under the same id, so the search goes on past an entry
    // whose keys don't match.
    if (p->host_id != host_id) continue;
    for (X509* trusted : {p->host.get(), p->root.get()}) {
      if (EVP_PKEY_eq(X509_get0_pubkey(trusted), presented) == 1) return true;
    }
  }
  return false;
}

SSL_CTX* SimDevice::paired_ctx(const std::string& host_id) const {
  std::lock_guard lk(m_);
  // Newest first: after two pairings under one id, the later context is returned. The entry keeps
  // ownership of it.
  for (auto it = paired_.rbegin(); it != paired_.rend(); ++it) {
    if ((*it)->host_id == host_id) return (*it)->ctx;
  }
  return nullptr;
}

Dictionary SimDevice::answer_pair(const Dictionary& request) {
  Dictionary reply{{"Request", Value("Pair")}};
  auto error = [&](std::string_view e) {
    reply.insert_or_assign("Error", Value(e));
    return reply;
  };
  const Value* version = request.find("ProtocolVersion");
  if (version == nullptr || version->as_string() == nullptr || *version->as_string() != "2") {
    return error("InvalidRequest");
  }
  const Value* record = request.find("PairRecord");
  if (record == nullptr || record->as_dictionary() == nullptr) return error("InvalidPairRecord");
  // A device with another key (erased, or replaced) pairs with that key.
  const bool other = behaviour().use_other_key;
  Pkey device_key =
      read_private_key(other ? identity_.other_device.key_pem : identity_.device.key_pem);
  std::optional<PairCerts> certs = check_pair_record(*record->as_dictionary(), device_key.get());
  if (!certs) return error("InvalidPairRecord");

  PairAnswer next;
  {
    std::lock_guard lk(m_);
    // An answer is used up only by a request that passed the checks, so a malformed one leaves the
    // script as it was. With no script left, next keeps its default values.
    if (!pair_script_.empty()) {
      next = std::move(pair_script_.front());
      pair_script_.erase(pair_script_.begin());
    }
  }
  // A scripted error returns before the host is stored, so the refused host gains no trust.
  if (next.error) return error(*next.error);

  auto host = std::unique_ptr<PairedHost, PairedHostDeleter>(new PairedHost);
  host->host_id = certs->host_id;
  host->host = std::move(certs->host);
  host->root = std::move(certs->root);
  host->ctx = make_paired_ctx(certs->device_pem, other);
  {
    std::lock_guard lk(m_);
    // The host is stored before the reply is returned, so it is already trusted when the caller
    // gets the answer.
    paired_.push_back(std::move(host));
  }
  if (!next.omit_escrow_bag) {
    reply.insert_or_assign("EscrowBag", next.escrow_bag.value_or(Value(sim_escrow_bag())));
  }
  return reply;
}

}  // namespace lk::testkit
