/*
 * Checks the making of pair records: reading the device's public key, issuing the root, host and
 * device certificates, choosing their validity and the host ID, and the error texts for bad input.
 * The suite fixture builds two records once and its tests only read them, so they can run in any
 * order. The certificates are taken apart again with OpenSSL and compared with fixed DER bytes,
 * times and key data, so a change in the encoding shows up even if the certificates would still
 * verify. The tests outside the fixture call single steps directly with malformed or extreme
 * input.
 */
#include "lk/pairing/keys.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "keys_internal.hpp"
#include "lk/base/describe.hpp"
#include "lk/testkit/shared_keys.hpp"

namespace lk::pairing {
namespace {

using Bytes = std::vector<std::uint8_t>;
using detail::Cert;
using detail::Pkey;

// 2030-06-15T12:00:00.9Z
base::SystemTime time_2030() {
  // The added intervals are 100 ns units, so 9'000'000 of them are 0.9 s. The fraction is there to
  // show that certificate times drop it and do not round up.
  base::SystemTime t = base::SystemTime::from_unix_seconds(1'907'755'200);
  t.intervals += 9'000'000;
  return t;
}

Bytes to_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The structure name picks the PEM form: "type-specific" gives PKCS#1 for an RSA key,
// "SubjectPublicKeyInfo" the form that also names the algorithm. A null data pointer makes OpenSSL
// allocate the buffer, which is copied and then freed here.
std::string public_pem(EVP_PKEY* key, const char* structure) {
  std::unique_ptr<OSSL_ENCODER_CTX, decltype(&OSSL_ENCODER_CTX_free)> ctx(
      OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_PUBLIC_KEY, "PEM", structure, nullptr),
      &OSSL_ENCODER_CTX_free);
  unsigned char* data = nullptr;
  std::size_t len = 0;
  EXPECT_EQ(OSSL_ENCODER_to_data(ctx.get(), &data, &len), 1);
  std::string out(reinterpret_cast<char*>(data), len);
  OPENSSL_free(data);
  return out;
}

// The BIO reads the caller's bytes in place, which is enough because the certificate is fully
// parsed before the return. Text that cannot be parsed gives an empty Cert.
Cert read_cert(const Bytes& pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
  return Cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

// A common encoding lets keys from different sources be compared byte by byte. With a null pointer
// i2d_PUBKEY allocates the output, so it has to be freed with OPENSSL_free.
Bytes spki_der(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(key, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// The key is borrowed from the certificate, so there is nothing to free.
Bytes spki_der_of(X509* cert) { return spki_der(X509_get0_pubkey(cert)); }

// One extension in comparable form. The defaulted comparison covers the critical flag and the raw
// bytes, and the stream operator lets gtest print a readable difference.
struct Ext {
  int nid;
  bool critical;
  Bytes value;  // the extnValue OCTET STRING's contents
  friend bool operator==(const Ext&, const Ext&) = default;
  friend std::ostream& operator<<(std::ostream& os, const Ext& e) {
    os << OBJ_nid2sn(e.nid) << (e.critical ? " critical " : " ") << std::hex;
    for (auto b : e.value) os << static_cast<int>(b) << ' ';
    // Decimal is restored because the stream belongs to gtest and goes on being used for the rest
    // of the message.
    return os << std::dec;
  }
};

// Keeps the order of the certificate, so ElementsAre also fails on reordered or extra extensions.
// The values are copied, as the pointers belong to the certificate.
std::vector<Ext> extensions(X509* cert) {
  std::vector<Ext> out;
  for (int i = 0; i < X509_get_ext_count(cert); ++i) {
    X509_EXTENSION* e = X509_get_ext(cert, i);
    const ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(e);
    const unsigned char* p = ASN1_STRING_get0_data(v);
    out.push_back({OBJ_obj2nid(X509_EXTENSION_get_object(e)), X509_EXTENSION_get_critical(e) == 1,
                   Bytes(p, p + ASN1_STRING_length(v))});
  }
  return out;
}

// The identifier is the SHA-1 of the key bits alone, without the algorithm around them. 0x04 0x14
// is the DER header of an OCTET STRING of 20 bytes, the length of a SHA-1 digest.
Bytes expected_key_id(X509* cert) {
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
  unsigned char md[20];
  unsigned int n = 0;
  EVP_Digest(ASN1_STRING_get0_data(bits), static_cast<std::size_t>(ASN1_STRING_length(bits)), md,
             &n, EVP_sha1(), nullptr);
  Bytes out = {0x04, 0x14};
  out.insert(out.end(), md, md + n);
  return out;
}

// Returns the characters as encoded, so a two-digit year of a UTCTime stays visible and the time
// form can be checked along with the value.
std::string time_text(const ASN1_TIME* t) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(t)),
                     static_cast<std::size_t>(ASN1_STRING_length(t)));
}

// Two records made one after the other, one from each PEM form of the same device key: the
// first with generated keys, the second with keys from a source. Key generation is slow, so
// the suite makes them once.
class PairKeysTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const base::SecretString& device_pem = testkit::shared_rsa_key("pair-keys-device");
    // The BIO does not copy the PEM; shared_rsa_key returns a reference, and the text is needed
    // only until the key has been read.
    BIO* bio = BIO_new_mem_buf(device_pem.data(), static_cast<int>(device_pem.size()));
    device_key_ = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    ASSERT_NE(device_key_, nullptr);
    pkcs1_pem_ = new std::string(public_pem(device_key_, "type-specific"));
    spki_pem_ = new std::string(public_pem(device_key_, "SubjectPublicKeyInfo"));

    // No key source is passed, so the root and host keys of this record are really generated.
    auto first = build_pair_certificates(to_bytes(*pkcs1_pem_),
                                         "8C1D8D2E-11E5-4B0B-8D8A-9C3A2E7F6B01", time_2030());
    ASSERT_TRUE(first) << first.error().display();
    // Trailing zero bytes, as a device's data value may carry them, are not part of the text.
    Bytes spki = to_bytes(*spki_pem_);
    // Three zero bytes after the PEM text; reading the key has to ignore them for the second
    // record to be built at all.
    spki.insert(spki.end(), 3, 0);
    // 2045-06-15 12:00 UTC, late enough for the end of the validity to fall after 2049, where
    // certificates change to another time type.
    auto second =
        build_pair_certificates(spki, "", base::SystemTime::from_unix_seconds(2'381'140'800),
                                testkit::shared_pair_keys("pair-keys"));
    ASSERT_TRUE(second) << second.error().display();
    // Held by pointer because the records exist only after the suite setup, and outlive the single
    // test objects.
    from_pkcs1_ = new lockdown::PairRecord(std::move(*first));
    from_spki_ = new lockdown::PairRecord(std::move(*second));
  }
  // Also right after a setup that stopped early: deleting a null pointer and EVP_PKEY_free on null
  // do nothing.
  static void TearDownTestSuite() {
    delete from_pkcs1_;
    delete from_spki_;
    delete pkcs1_pem_;
    delete spki_pem_;
    EVP_PKEY_free(device_key_);
  }

  static std::vector<const lockdown::PairRecord*> records() { return {from_pkcs1_, from_spki_}; }

  static inline EVP_PKEY* device_key_ = nullptr;
  static inline std::string* pkcs1_pem_ = nullptr;
  static inline std::string* spki_pem_ = nullptr;
  static inline lockdown::PairRecord* from_pkcs1_ = nullptr;
  static inline lockdown::PairRecord* from_spki_ = nullptr;
};

// Guards the fixture itself. If both structure names gave the same label, the two records would
// exercise one key form and the other would go untested.
TEST_F(PairKeysTest, DevicePublicKeyPemFormsAreWhatTheFixtureMeans) {
  EXPECT_THAT(*pkcs1_pem_, ::testing::StartsWith("-----BEGIN RSA PUBLIC KEY-----\n"));
  EXPECT_THAT(*spki_pem_, ::testing::StartsWith("-----BEGIN PUBLIC KEY-----\n"));
}

TEST_F(PairKeysTest, CertificatesVerifyWithTheRootAndHaveTheFixedLayout) {
  for (const auto* r : records()) {
    Cert root = read_cert(r->root_certificate);
    Cert host = read_cert(r->host_certificate);
    Cert device = read_cert(r->device_certificate);
    ASSERT_TRUE(root && host && device);
    EVP_PKEY* root_key = X509_get0_pubkey(root.get());
    // The root is in the list too, so the loop also proves that it signed itself.
    for (X509* c : {root.get(), host.get(), device.get()}) {
      EXPECT_EQ(X509_verify(c, root_key), 1);
      EXPECT_EQ(X509_get_version(c), X509_VERSION_3);
      const ASN1_INTEGER* serial = X509_get0_serialNumber(c);
      EXPECT_EQ(ASN1_INTEGER_get(serial), 0);
      EXPECT_EQ(ASN1_STRING_length(serial), 1);  // INTEGER 0, one content byte
      for (const X509_NAME* name : {X509_get_issuer_name(c), X509_get_subject_name(c)}) {
        unsigned char* der = nullptr;
        int len = i2d_X509_NAME(name, &der);
        // An empty SEQUENCE: issuer and subject carry no name parts. Comparing the DER rules out a
        // name that merely prints as empty.
        EXPECT_EQ(Bytes(der, der + len), (Bytes{0x30, 0x00}));
        OPENSSL_free(der);
      }
      const X509_ALGOR* outer = nullptr;
      X509_get0_signature(nullptr, &outer, c);
      // A certificate states its signature algorithm twice, outside and inside the signed part,
      // and the two must agree. The parameters must be an explicit NULL, since leaving them out
      // would give different bytes.
      for (const X509_ALGOR* alg : {outer, X509_get0_tbs_sigalg(c)}) {
        const ASN1_OBJECT* oid = nullptr;
        int ptype = 0;
        X509_ALGOR_get0(&oid, &ptype, nullptr, alg);
        EXPECT_EQ(OBJ_obj2nid(oid), NID_sha256WithRSAEncryption);
        EXPECT_EQ(ptype, V_ASN1_NULL);
      }
      const ASN1_BIT_STRING* issuer_uid = nullptr;
      const ASN1_BIT_STRING* subject_uid = nullptr;
      X509_get0_uids(c, &issuer_uid, &subject_uid);
      EXPECT_EQ(issuer_uid, nullptr);
      EXPECT_EQ(subject_uid, nullptr);
    }
    // The host's key is not the root's, and neither verifies a certificate the root signed.
    EXPECT_NE(spki_der_of(host.get()), spki_der_of(root.get()));
    // X509_verify gives 0 for a signature that does not match and a negative value when it could
    // not check, so 0 shows that the check ran and failed.
    EXPECT_EQ(X509_verify(device.get(), X509_get0_pubkey(host.get())), 0);
  }
}

TEST_F(PairKeysTest, ExtensionsAreExactlyTheFixedOnes) {
  for (const auto* r : records()) {
    Cert root = read_cert(r->root_certificate);
    Cert host = read_cert(r->host_certificate);
    Cert device = read_cert(r->device_certificate);
    // 30 03 01 01 FF is a SEQUENCE holding BOOLEAN true, which marks the root as a CA.
    EXPECT_THAT(extensions(root.get()),
                ::testing::ElementsAre(
                    Ext{NID_basic_constraints, true, {0x30, 0x03, 0x01, 0x01, 0xFF}},
                    Ext{NID_subject_key_identifier, false, expected_key_id(root.get())}));
    // For the leaves the SEQUENCE is empty, because DER leaves out the default value false. In the
    // key usage 05 is the number of unused bits and A0 is binary 1010 0000: bit 0, digital
    // signature, and bit 2, key encipherment.
    for (X509* leaf : {host.get(), device.get()}) {
      EXPECT_THAT(
          extensions(leaf),
          ::testing::ElementsAre(Ext{NID_basic_constraints, true, {0x30, 0x00}},
                                 Ext{NID_subject_key_identifier, false, expected_key_id(leaf)},
                                 Ext{NID_key_usage, true, {0x03, 0x02, 0x05, 0xA0}}));
    }
  }
}

TEST_F(PairKeysTest, ValidityIsOneDayBackAndTenYearsLongInTheRightTimeTypes) {
  // The time types are compared as well as the texts, since X.509 wants UTCTime up to 2049 and
  // GeneralizedTime from 2050 on.
  struct Row {
    const lockdown::PairRecord* record;
    int before_type;
    std::string before;
    int after_type;
    std::string after;
  };
  // Ten years here are 3650 days counted from notBefore, without regard to leap years. From
  // 2030-06-14 three leap days are passed (2032, 2036, 2040), so the end is 06-11; from 2045-06-14
  // there are two (2048, 2052), so it is 06-12.
  const Row rows[] = {
      {from_pkcs1_, V_ASN1_UTCTIME, "300614120000Z", V_ASN1_UTCTIME, "400611120000Z"},
      {from_spki_, V_ASN1_UTCTIME, "450614120000Z", V_ASN1_GENERALIZEDTIME, "20550612120000Z"},
  };
  for (const Row& row : rows) {
    for (const Bytes* pem : {&row.record->root_certificate, &row.record->host_certificate,
                             &row.record->device_certificate}) {
      Cert c = read_cert(*pem);
      EXPECT_EQ(ASN1_STRING_type(X509_get0_notBefore(c.get())), row.before_type);
      EXPECT_EQ(time_text(X509_get0_notBefore(c.get())), row.before);
      EXPECT_EQ(ASN1_STRING_type(X509_get0_notAfter(c.get())), row.after_type);
      EXPECT_EQ(time_text(X509_get0_notAfter(c.get())), row.after);
    }
  }
}

// Both are compared with the original key and not just with each other, so one mistake made in
// both forms would still be seen. A PKCS#1 body has no algorithm field, so the certificate has to
// supply it.
TEST_F(PairKeysTest, BothDeviceKeyFormsGiveTheSameStandardSubjectKey) {
  Cert a = read_cert(from_pkcs1_->device_certificate);
  Cert b = read_cert(from_spki_->device_certificate);
  EXPECT_EQ(spki_der_of(a.get()), spki_der(device_key_));
  EXPECT_EQ(spki_der_of(b.get()), spki_der(device_key_));
}

TEST_F(PairKeysTest, PemTextsHaveSixtyFourColumnLinesAndOnlyLineFeeds) {
  for (const auto* r : records()) {
    struct Text {
      std::string_view label;
      std::string body;
    };
    // Private keys are included because the same layout is wanted for them; the label goes into
    // SCOPED_TRACE, while the body stays out of it.
    const Text texts[] = {
        {"CERTIFICATE", std::string(r->host_certificate.begin(), r->host_certificate.end())},
        {"PRIVATE KEY", std::string(r->host_private_key.begin(), r->host_private_key.end())},
        {"CERTIFICATE", std::string(r->root_certificate.begin(), r->root_certificate.end())},
        {"PRIVATE KEY", std::string(r->root_private_key.begin(), r->root_private_key.end())},
        {"CERTIFICATE", std::string(r->device_certificate.begin(), r->device_certificate.end())},
    };
    for (const Text& t : texts) {
      SCOPED_TRACE(t.label);
      EXPECT_EQ(t.body.find('\r'), std::string::npos);
      ASSERT_FALSE(t.body.empty());
      EXPECT_EQ(t.body.back(), '\n');
      std::vector<std::string> lines;
      std::size_t at = 0;
      while (at < t.body.size()) {
        std::size_t nl = t.body.find('\n', at);
        lines.push_back(t.body.substr(at, nl - at));
        at = nl + 1;
      }
      // BEGIN line, at least one line of data, END line. It is fatal because the loop below
      // computes with the number of lines.
      ASSERT_GE(lines.size(), 3u);
      EXPECT_EQ(lines.front(), "-----BEGIN " + std::string(t.label) + "-----");
      EXPECT_EQ(lines.back(), "-----END " + std::string(t.label) + "-----");
      for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
        if (i + 2 < lines.size()) {
          EXPECT_EQ(lines[i].size(), 64u) << i;
        } else {
          EXPECT_GT(lines[i].size(), 0u);
          EXPECT_LE(lines[i].size(), 64u);
        }
        EXPECT_EQ(lines[i].find_first_not_of(
                      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
                  std::string::npos);
      }
    }
  }
}

TEST_F(PairKeysTest, PrivateKeysArePkcs8RsaAndMatchTheirCertificates) {
  for (const auto* r : records()) {
    struct Pair {
      const base::SecretBytes* key;
      const Bytes* cert;
    };
    // The record has private keys for the host and the root only; the device certificate is issued
    // for a public key whose private half stays on the device.
    for (Pair p : {Pair{&r->host_private_key, &r->host_certificate},
                   Pair{&r->root_private_key, &r->root_certificate}}) {
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(
          BIO_new_mem_buf(p.key->data(), static_cast<int>(p.key->size())), &BIO_free);
      // Reads an unencrypted PKCS#8 structure and nothing else, so a key written in the older
      // PKCS#1 form would fail here. PEM_read_bio_PrivateKey would accept both and hide the
      // difference.
      std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> info(
          PEM_read_bio_PKCS8_PRIV_KEY_INFO(bio.get(), nullptr, nullptr, nullptr),
          &PKCS8_PRIV_KEY_INFO_free);
      ASSERT_TRUE(info);
      const ASN1_OBJECT* alg = nullptr;
      ASSERT_EQ(PKCS8_pkey_get0(&alg, nullptr, nullptr, nullptr, info.get()), 1);
      EXPECT_EQ(OBJ_obj2nid(alg), NID_rsaEncryption);
      Pkey key(EVP_PKCS82PKEY(info.get()));
      ASSERT_TRUE(key);
      EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 2048);
      BIGNUM* e = nullptr;
      ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), "e", &e), 1);
      EXPECT_EQ(BN_get_word(e), 65537u);
      BN_free(e);
      // A third prime exists only in multi-prime RSA keys, so the lookup must fail. The pointer
      // then stays null, which BN_free accepts.
      BIGNUM* third_prime = nullptr;
      EXPECT_EQ(EVP_PKEY_get_bn_param(key.get(), "rsa-factor3", &third_prime), 0);
      BN_free(third_prime);
      Cert cert = read_cert(*p.cert);
      // Compares the public halves, which would catch host and root keys that had been swapped.
      EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
    }
  }
}

TEST_F(PairKeysTest, RecordHoldsANewHostIdTheBuidAndNothingTheFlowSetsLater) {
  for (const auto* r : records()) {
    ASSERT_EQ(r->host_id.size(), 36u);
    for (std::size_t i = 0; i < r->host_id.size(); ++i) {
      char c = r->host_id[i];
      // The hyphens of the 8-4-4-4-12 grouping. The other characters must be upper-case hex, so
      // lower case fails too.
      if (i == 8 || i == 13 || i == 18 || i == 23) {
        EXPECT_EQ(c, '-');
      } else {
        EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) << r->host_id;
      }
    }
    // The first character of the third group is the UUID version, 4 for random ones. The first of
    // the fourth group starts with the bits 10, which leaves 8, 9, A and B.
    EXPECT_EQ(r->host_id[14], '4');
    EXPECT_THAT(std::string(1, r->host_id[19]), ::testing::AnyOf("8", "9", "A", "B"));
    // Both are left empty at this stage; the escrow bag appears in the record only once the
    // pairing flow has run.
    EXPECT_FALSE(r->escrow_bag.has_value());
    EXPECT_FALSE(r->wifi_mac_address.has_value());
    EXPECT_TRUE(r->has_host_pair());
    EXPECT_TRUE(r->has_root_pair());
  }
  EXPECT_EQ(from_pkcs1_->system_buid,
            std::optional<std::string>("8C1D8D2E-11E5-4B0B-8D8A-9C3A2E7F6B01"));
  EXPECT_EQ(from_spki_->system_buid, std::optional<std::string>(""));
  // Two pairings share neither the host ID nor the keys, even for the same device key.
  EXPECT_NE(from_pkcs1_->host_id, from_spki_->host_id);
  EXPECT_NE(from_pkcs1_->root_private_key, from_spki_->root_private_key);
  EXPECT_NE(from_pkcs1_->host_private_key, from_spki_->host_private_key);
}

TEST_F(PairKeysTest, RenderingOfTheRecordHidesThePrivateKeys) {
  // Each private key's PEM text has these words in its first and last line, so finding neither
  // shows that no such text was printed. The marker then shows that the field was replaced and not
  // simply left out.
  std::string text = base::describe_string(*from_pkcs1_);
  EXPECT_EQ(text.find("PRIVATE KEY"), std::string::npos);
  EXPECT_THAT(text, ::testing::HasSubstr("<redacted>"));
}

// Malformed keys are refused before any key is generated, so these cost nothing.
TEST(DevicePublicKey, MalformedKeysAreRefusedWithTheirTexts) {
  // An EC key has the same PEM label as an RSA key in SubjectPublicKeyInfo form, so it gets past
  // the label check and must be refused by its algorithm.
  Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(ec);
  std::string ec_spki = public_pem(ec.get(), "SubjectPublicKeyInfo");
  // 1024 bits keep the test quick. The length is no obstacle for a device key, as the last two
  // checks show; the lower limit of 2048 applies to keys from a source.
  Pkey rsa(EVP_RSA_gen(1024));
  std::string pkcs1 = public_pem(rsa.get(), "type-specific");
  std::string spki = public_pem(rsa.get(), "SubjectPublicKeyInfo");
  auto relabel = [](std::string pem, std::string_view from, std::string_view to) {
    // Replaces the label in the BEGIN and the END line. The search goes on behind the inserted
    // text because "RSA PUBLIC KEY" contains "PUBLIC KEY"; starting again at the same place would
    // find it without end.
    for (std::size_t at = pem.find(from); at != std::string::npos;
         at = pem.find(from, at + to.size())) {
      pem.replace(at, from.size(), to);
    }
    return pem;
  };
  struct Row {
    std::string name;
    Bytes key;
    std::string exact;   // the whole display text, when it is fixed
    std::string prefix;  // otherwise its fixed start
  };
  // Rows with an exact text are refused by the label or the algorithm. The others fail while the
  // PEM or DER is parsed, so only the start of the message is fixed. AAAA is valid Base64, for
  // three zero bytes, which makes that row a DER failure and not a PEM one.
  const Row rows[] = {
      {"certificate label", to_bytes(relabel(spki, "PUBLIC KEY", "CERTIFICATE")),
       "certificate generation failed: DevicePublicKey unusable: unexpected PEM label CERTIFICATE",
       ""},
      {"lower-case label", to_bytes(relabel(spki, "PUBLIC KEY", "public key")),
       "certificate generation failed: DevicePublicKey unusable: unexpected PEM label public key",
       ""},
      {"not PEM", to_bytes("MIIBCgKCAQEA"), "",
       "certificate generation failed: DevicePublicKey is not PEM: "},
      {"empty", {}, "", "certificate generation failed: DevicePublicKey is not PEM: "},
      {"only zero bytes", Bytes(4, 0), "",
       "certificate generation failed: DevicePublicKey is not PEM: "},
      {"EC key", to_bytes(ec_spki),
       "certificate generation failed: DevicePublicKey unusable: the key's algorithm is not "
       "rsaEncryption",
       ""},
      {"PKCS#1 body under the SPKI label", to_bytes(relabel(pkcs1, "RSA PUBLIC KEY", "PUBLIC KEY")),
       "", "certificate generation failed: DevicePublicKey unusable: "},
      {"SPKI body under the PKCS#1 label", to_bytes(relabel(spki, "PUBLIC KEY", "RSA PUBLIC KEY")),
       "", "certificate generation failed: DevicePublicKey unusable: "},
      {"body not DER",
       to_bytes("-----BEGIN RSA PUBLIC KEY-----\nAAAA\n-----END RSA PUBLIC KEY-----\n"), "",
       "certificate generation failed: DevicePublicKey unusable: "},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = build_pair_certificates(row.key, "buid", time_2030());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PairingError::Kind::Certificate);
    if (!row.exact.empty()) {
      EXPECT_EQ(r.error().display(), row.exact);
    } else {
      EXPECT_THAT(r.error().display(), ::testing::StartsWith(row.prefix));
      // An empty reason after the prefix would still satisfy StartsWith, so something must follow
      // it.
      EXPECT_GT(r.error().display().size(), row.prefix.size());
    }
  }
  // Both well-formed forms of the small key are read.
  EXPECT_TRUE(detail::read_device_public_key(to_bytes(pkcs1)));
  EXPECT_TRUE(detail::read_device_public_key(to_bytes(spki)));
}

// The key is parsed into an object of its own and does not refer to the input afterwards. Text
// that cannot be read gives an empty Pkey, which callers check before comparing.
Pkey private_key_of(std::span<const std::uint8_t> pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  return key;
}

// A view into the secret's own storage, not a copy, so the string has to outlive it.
std::span<const std::uint8_t> key_bytes(const base::SecretString& pem) {
  return {reinterpret_cast<const std::uint8_t*>(pem.data()), pem.size()};
}

TEST_F(PairKeysTest, KeysFromASourceAreTheRecordsOwnAndNothingElseIs) {
  // The names are the "pair-keys" prefix given to shared_pair_keys in the suite setup, plus the
  // role. Changing the prefix there means changing it here.
  Pkey want_root = private_key_of(key_bytes(testkit::shared_rsa_key("pair-keys-root")));
  Pkey want_host = private_key_of(key_bytes(testkit::shared_rsa_key("pair-keys-host")));
  ASSERT_TRUE(want_root && want_host);
  Pkey got_root = private_key_of(from_spki_->root_private_key);
  Pkey got_host = private_key_of(from_spki_->host_private_key);
  ASSERT_TRUE(got_root && got_host);
  EXPECT_EQ(EVP_PKEY_eq(got_root.get(), want_root.get()), 1);
  EXPECT_EQ(EVP_PKEY_eq(got_host.get(), want_host.get()), 1);
  // The record made without a source generated its own.
  Pkey generated_root = private_key_of(from_pkcs1_->root_private_key);
  ASSERT_TRUE(generated_root);
  // Compared with 1 and not with 0, because EVP_PKEY_eq also has negative results for keys it
  // cannot compare.
  EXPECT_NE(EVP_PKEY_eq(generated_root.get(), want_root.get()), 1);
}

TEST(PairKeySource, ItsFailuresAndKeysThatAreNotRsa2048AreKeyGenerationErrors) {
  Pkey ec(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  Pkey small(EVP_RSA_gen(1024));
  ASSERT_TRUE(ec && small);
  // The data pointer leads into the BIO's own buffer, so the bytes must be copied out before
  // BIO_free. The null cipher means the PEM is written unencrypted.
  auto private_pem = [](EVP_PKEY* key) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    long len = BIO_get_mem_data(bio, &data);
    base::SecretBytes out(data, data + len);
    BIO_free(bio);
    return out;
  };
  Pkey device_key = private_key_of(key_bytes(testkit::shared_rsa_key("pair-keys-device")));
  ASSERT_TRUE(device_key);
  // A well-formed device key, so the refusals below can only come from the key source.
  const std::string device_pem = public_pem(device_key.get(), "SubjectPublicKeyInfo");
  struct Row {
    std::string name;
    std::optional<base::SecretBytes> key;  // none: the source fails
    std::string text;
  };
  const base::SecretBytes garbage = {'n', 'o', 't', ' ', 'P', 'E', 'M'};
  const Row rows[] = {
      {"the source fails", std::nullopt, "no keys here"},
      {"not PEM", garbage, "the key source gave no readable private key"},
      {"an EC key", private_pem(ec.get()),
       "the key source gave a key that is not RSA-2048 or larger"},
      {"RSA-1024", private_pem(small.get()),
       "the key source gave a key that is not RSA-2048 or larger"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Gives the same answer for either role. The reference to row is good for this round of the
    // loop, which is as long as the source is used.
    PairKeySource source = [&row](PairKeyRole) -> Result<base::SecretBytes, PairingError> {
      if (!row.key) return make_unexpected(PairingError::key_generation("no keys here"));
      return *row.key;
    };
    auto r = build_pair_certificates(to_bytes(device_pem), "buid", time_2030(), source);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), PairingError::Kind::KeyGeneration);
    // A substring is enough, since the display text puts the error's own prefix in front.
    EXPECT_THAT(r.error().display(), ::testing::HasSubstr(row.text));
  }
}

// The DER is well formed, so parsing succeeds and the refusal comes from the check of the key: 0A
// is the length of the two INTEGERs, 7 + 3 bytes. The modulus is 0x80000000, with a leading 00
// that keeps it positive; an even number cannot be the product of two odd primes.
TEST(DevicePublicKey, AModulusTheRsaCheckRefusesIsUnusable) {
  // A PKCS#1 RSAPublicKey with the even modulus 0x1000...0 and exponent 3.
  Bytes der = {0x30, 0x0A, 0x02, 0x05, 0x00, 0x80, 0x00, 0x00, 0x00, 0x02, 0x01, 0x03};
  std::string pem;
  detail::pem_encode("RSA PUBLIC KEY", der, pem);
  auto r = detail::read_device_public_key(to_bytes(pem));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().display(),
              ::testing::StartsWith("certificate generation failed: DevicePublicKey unusable: "));
}

TEST(PairValidity, ClockEdgesGiveTheirTexts) {
  struct Row {
    std::string name;
    base::SystemTime now;
    std::string error;  // empty: accepted
  };
  // notBefore is one day before the clock, so a time of 3600 s gives -82'800 and is refused, while
  // 86'400 gives exactly 0 and is the earliest accepted. In the last row the clock itself is still
  // before the end of 9999, but adding 3650 days passes it.
  const Row rows[] = {
      {"before 1970", base::SystemTime{base::SystemTime::kUnixEpoch - 1},
       "certificate generation failed: certificate validity: clock before 1970"},
      {"first day of 1970", base::SystemTime::from_unix_seconds(3600),
       "certificate generation failed: certificate validity: time before 1970 cannot be encoded"},
      {"second day of 1970", base::SystemTime::from_unix_seconds(86'400), ""},
      {"notAfter past 9999", base::SystemTime::from_unix_seconds(253'099'814'400),
       "certificate generation failed: certificate validity: time after the year 9999 cannot be "
       "encoded"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto v = pair_validity(row.now);
    if (row.error.empty()) {
      ASSERT_TRUE(v);
      EXPECT_EQ(v->not_before, 0);
      // 3650 days of 86'400 s, counted from notBefore and not from the clock.
      EXPECT_EQ(v->not_after, 315'360'000);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().kind(), PairingError::Kind::Certificate);
      EXPECT_EQ(v.error().display(), row.error);
    }
  }
  auto v = pair_validity(time_2030());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->not_before, 1'907'755'200 - 86'400);  // the fraction is dropped
  EXPECT_EQ(validity_error_text("bad time", 17).display(),
            "certificate generation failed: certificate validity: bad time at DER byte 17");
}

TEST(HostId, IsFreshEachTimeAndAFailingSourceIsAnError) {
  auto a = new_host_id();
  auto b = new_host_id();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // The source reports failure without filling the buffer; an ID made from those bytes would not
  // be random, so an error must come back.
  auto failed = new_host_id([](void*, std::size_t) { return false; });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), PairingError::Kind::KeyGeneration);
  EXPECT_EQ(failed.error().display(), "key generation failed: the random source failed");
  // A fixed source shows where the version and variant bits go.
  auto fixed = new_host_id([](void* out, std::size_t n) {
    std::memset(out, 0xFF, n);
    return true;
  });
  ASSERT_TRUE(fixed);
  // With all bits set, the version turns the first F of the third group into 4, and the variant
  // turns 1111 into 1011, which is B. The other digits keep what the source gave.
  EXPECT_EQ(*fixed, "FFFFFFFF-FFFF-4FFF-BFFF-FFFFFFFFFFFF");
}

TEST(PairingErrorText, EachVariantShowsItsText) {
  struct Row {
    PairingError error;
    std::string display;
    // Left empty where the debug form is not checked; the loop then compares the display text
    // alone.
    std::string rendering;
  };
  // Errors from usbmux and lockdown show their inner text unchanged, while a failed save puts its
  // own words in front, so the user can tell that the pairing itself had got through.
  const Row rows[] = {
      {PairingError::key_generation("x"), "key generation failed: x", "KeyGeneration(\"x\")"},
      {PairingError::certificate("y"), "certificate generation failed: y", "Certificate(\"y\")"},
      {PairingError::save_failed(usbmux::MuxError(usbmux::MuxError::PairRecordStorage{9})),
       "the pair record could not be saved: pair record storage failed (errno 9)",
       "SaveFailed(PairRecordStorage { errno: 9 })"},
      {PairingError::from_usbmux(usbmux::MuxError(usbmux::MuxError::BadDevice{})),
       "device not attached", "Usbmux(BadDevice)"},
      {PairingError::from_lockdown(lockdown::LockdownError::device("UserDeniedPairing")),
       lockdown::LockdownError::device("UserDeniedPairing").display(), ""},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.error.display(), row.display);
    if (!row.rendering.empty()) {
      EXPECT_EQ(base::describe_string(row.error), row.rendering);
    }
  }
  // The cancellation is recognised through either wrapper, including one nested inside a lockdown
  // transport error. The pairing flow's callers depend on this to tell a user's cancel from a real
  // failure.
  EXPECT_TRUE(PairingError::from_usbmux(usbmux::MuxError::cancelled()).is_cancelled());
  EXPECT_TRUE(PairingError::from_lockdown(
                  lockdown::LockdownError::transport(wire::TransportError::cancelled()))
                  .is_cancelled());
  EXPECT_FALSE(PairingError::certificate("z").is_cancelled());
}

}  // namespace
}  // namespace lk::pairing
