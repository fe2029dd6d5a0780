/*
 * Builds the keys and certificates of a new pair record around the public key a device supplies.
 * build_pair_certificates drives the work: it reads the device key, obtains a root and a host key,
 * computes one validity window, has the root key sign three certificates, and writes the results
 * as PEM. Each step returns a Result, and the first error ends the run, so a partly filled record
 * is not returned. The OpenSSL error queue is state shared by the steps: functions clear it before
 * their OpenSSL calls, and openssl_error_text drains it when one fails.
 */
#include "lk/pairing/keys.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <array>
#include <climits>
#include <cstdio>
#include <optional>

#include "keys_internal.hpp"
#include "lk/base/platform.hpp"

namespace lk::pairing {

namespace detail {

namespace {

// Certificates start this long before the current time, so a verifier whose clock is up to a day
// behind already accepts them.
constexpr std::int64_t kOneDay = 86'400;
constexpr std::int64_t kTenYears = 315'360'000;  // 3,650 days
// 9999-12-31T23:59:59Z: the last second a certificate time can name.
constexpr std::int64_t kLastCertSecond = 253'402'300'799;

// These stateless deleters let std::unique_ptr own OpenSSL objects, so each early return below
// releases what was built so far.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct EncoderCtxFree {
  void operator()(OSSL_ENCODER_CTX* c) const { OSSL_ENCODER_CTX_free(c); }
};
struct Asn1TimeFree {
  void operator()(ASN1_TIME* t) const { ASN1_TIME_free(t); }
};
struct Asn1OctetFree {
  void operator()(ASN1_OCTET_STRING* s) const { ASN1_OCTET_STRING_free(s); }
};
struct Asn1BitsFree {
  void operator()(ASN1_BIT_STRING* s) const { ASN1_BIT_STRING_free(s); }
};
struct BasicConstraintsFree {
  void operator()(BASIC_CONSTRAINTS* b) const { BASIC_CONSTRAINTS_free(b); }
};
struct NameFree {
  void operator()(X509_NAME* n) const { X509_NAME_free(n); }
};

// What PEM_read_bio_ex hands back, released however the read ends.
struct PemParts {
  // The pointers start null because the destructor also runs after a read that filled none of
  // them, and OPENSSL_free ignores null.
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ~PemParts() {
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
};

// Prefix for failures found once the PEM armour has been read; failures of the armour itself say
// "is not PEM" instead.
PairingError unusable(std::string_view why) {
  return PairingError::certificate("DevicePublicKey unusable: " + std::string(why));
}

// A PKCS#1 RSAPublicKey, all of `der` and nothing more.
Result<Pkey, PairingError> decode_pkcs1(const unsigned char* der, long len) {
  // d2i_PublicKey advances p past what it parsed while der keeps the start. For 270 bytes of input
  // with a 266-byte key, p stops at der + 266 and the four extra bytes are refused.
  const unsigned char* p = der;
  Pkey key(d2i_PublicKey(EVP_PKEY_RSA, nullptr, &p, len));
  if (!key) return make_unexpected(unusable(openssl_error_text("not a PKCS#1 RSA public key")));
  if (p != der + len) return make_unexpected(unusable("trailing bytes after the RSA public key"));
  return key;
}

// A SubjectPublicKeyInfo whose algorithm is rsaEncryption (RSA-PSS and others are refused).
Result<Pkey, PairingError> decode_spki(const unsigned char* der, long len) {
  const unsigned char* p = der;
  Pkey key(d2i_PUBKEY(nullptr, &p, len));
  if (!key) return make_unexpected(unusable(openssl_error_text("not a SubjectPublicKeyInfo")));
  if (p != der + len) return make_unexpected(unusable("trailing bytes after the public key"));
  // d2i_PUBKEY accepts whatever algorithm the structure names, so the type has to be checked here.
  // decode_pkcs1 needs no such check because it passes EVP_PKEY_RSA to the decoder.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA) {
    return make_unexpected(unusable("the key's algorithm is not rsaEncryption"));
  }
  return key;
}

// Decoding only proves that the bytes have the right structure; this has OpenSSL check the key's
// numbers as well.
Result<void, PairingError> check_public_key(EVP_PKEY* key) {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // The check reports failure as zero or a negative value, so only exactly 1 counts as success.
  if (!ctx || EVP_PKEY_public_check(ctx.get()) != 1) {
    return make_unexpected(unusable(openssl_error_text("the RSA public key is invalid")));
  }
  return {};
}

Result<std::unique_ptr<ASN1_TIME, Asn1TimeFree>, PairingError> cert_time(
    std::int64_t unix_seconds) {
  // Both ends are inclusive: 0 and 253402300799 pass, -1 and 253402300800 do not. pair_validity
  // applies the same limits, but issue_certificate can be given a PairValidity from elsewhere.
  if (unix_seconds < 0 || unix_seconds > kLastCertSecond) {
    return make_unexpected(validity_error_text("time outside 1970 to 9999"));
  }
  // ASN1_TIME_set picks UTCTime up to 2049 and GeneralizedTime from 2050, as certificates want.
  std::unique_ptr<ASN1_TIME, Asn1TimeFree> t(
      ASN1_TIME_set(nullptr, static_cast<time_t>(unix_seconds)));
  if (!t) return make_unexpected(validity_error_text(openssl_error_text("time encoding failed")));
  return t;
}

// The value must point to the OpenSSL type that belongs to nid, since void* hides a mismatch from
// the compiler. It is encoded into the certificate, and the caller still owns and frees it.
Result<void, PairingError> add_extension(X509* cert, int nid, void* value, bool critical) {
  // X509V3_ADD_APPEND does not look for an extension already present, so each nid must be added
  // once per certificate.
  if (X509_add1_ext_i2d(cert, nid, value, critical ? 1 : 0, X509V3_ADD_APPEND) != 1) {
    return make_unexpected(
        PairingError::certificate(openssl_error_text("adding an extension failed")));
  }
  return {};
}

// SHA-1 of the subject key's BIT STRING contents (the usual key identifier).
Result<void, PairingError> add_subject_key_id(X509* cert) {
  // Needs the public key to be set already. The bit string belongs to the certificate and must not
  // be freed here.
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
  if (bits == nullptr) {
    return make_unexpected(PairingError::certificate("the certificate has no public key"));
  }
  std::array<unsigned char, 20> digest{};
  unsigned int n = 0;
  // The hashed data leaves out the tag, the length and the unused-bits octet of the BIT STRING;
  // including them would give a different identifier.
  if (EVP_Digest(ASN1_STRING_get0_data(bits), static_cast<std::size_t>(ASN1_STRING_length(bits)),
                 digest.data(), &n, EVP_sha1(), nullptr) != 1 ||
      n != digest.size()) {
    return make_unexpected(PairingError::certificate(openssl_error_text("SHA-1 failed")));
  }
  std::unique_ptr<ASN1_OCTET_STRING, Asn1OctetFree> id(ASN1_OCTET_STRING_new());
  // The octet string takes its own copy of the digest, so the local array may go out of scope.
  if (!id || ASN1_OCTET_STRING_set(id.get(), digest.data(), static_cast<int>(digest.size())) != 1) {
    return make_unexpected(PairingError::certificate(openssl_error_text("out of memory")));
  }
  return add_extension(cert, NID_subject_key_identifier, id.get(), false);
}

}  // namespace

std::string openssl_error_text(std::string_view fallback) {
  // The oldest entry names the cause; later ones are the layers that passed it on.
  unsigned long first = ERR_get_error();
  // Emptying the queue keeps leftovers of this failure from being reported as the cause of a later
  // one.
  while (ERR_get_error() != 0) {
  }
  // An empty queue means the caller's own check failed without OpenSSL recording an error, so the
  // caller's text is used.
  if (first == 0) return std::string(fallback);
  const char* reason = ERR_reason_error_string(first);
  // The reason is null when OpenSSL has no text for the code; the formatted form below still
  // carries the number.
  if (reason != nullptr) return reason;
  char buf[256];
  ERR_error_string_n(first, buf, sizeof buf);
  return buf;
}

Result<Pkey, PairingError> read_device_public_key(std::span<const std::uint8_t> pem) {
  // Trailing NUL bytes are dropped, so text sent with its C terminator reads the same as text
  // without it. A NUL further inside stays, and a buffer of only zeros ends up with n == 0.
  std::size_t n = pem.size();
  while (n > 0 && pem[n - 1] == 0) --n;
  // BIO_new_mem_buf takes an int and treats a negative length as a request to call strlen, so a
  // size that would not fit must stop here.
  if (n > static_cast<std::size_t>(INT_MAX)) {
    return make_unexpected(PairingError::certificate("DevicePublicKey is not PEM: too long"));
  }
  // An empty span may have a null data pointer, which BIO_new_mem_buf rejects. Pointing at a real
  // byte lets empty input reach the PEM reader and fail as a missing PEM block, not as a memory
  // error.
  static const char kEmpty[1] = {0};
  const void* start = n == 0 ? static_cast<const void*>(kEmpty) : pem.data();
  // Clears errors left by earlier OpenSSL calls on this thread, which openssl_error_text would
  // otherwise report as the oldest cause.
  ERR_clear_error();
  // The BIO reads the caller's bytes in place, so pem has to outlive it.
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(start, static_cast<int>(n)));
  if (!bio) return make_unexpected(PairingError::certificate(openssl_error_text("out of memory")));
  PemParts parts;
  if (PEM_read_bio_ex(bio.get(), &parts.name, &parts.header, &parts.data, &parts.len, 0) != 1) {
    return make_unexpected(PairingError::certificate("DevicePublicKey is not PEM: " +
                                                     openssl_error_text("no PEM block")));
  }
  std::string_view label(parts.name);
  // The label selects the decoder, and other labels, such as "CERTIFICATE", are refused. Both
  // accepted forms meet again below for the same public key check.
  Result<Pkey, PairingError> key = [&]() -> Result<Pkey, PairingError> {
    if (label == "RSA PUBLIC KEY") return decode_pkcs1(parts.data, parts.len);
    if (label == "PUBLIC KEY") return decode_spki(parts.data, parts.len);
    return make_unexpected(unusable("unexpected PEM label " + std::string(label)));
  }();
  if (!key) return key;
  if (auto ok = check_public_key(key->get()); !ok) return make_unexpected(ok.error());
  return key;
}

Result<Pkey, PairingError> generate_pair_key() {
  ERR_clear_error();
  // Defaults: exponent 65537, two primes, drawn from OpenSSL's DRBG; a failing random source
  // fails the generation rather than weakening it.
  Pkey key(EVP_RSA_gen(2048));
  if (!key)
    return make_unexpected(
        PairingError::key_generation(openssl_error_text("RSA key generation failed")));
  return key;
}

Result<Pkey, PairingError> pair_key(const PairKeySource& keys, PairKeyRole role) {
  // An empty source means the caller has no keys of its own, so a fresh one is generated for
  // either role.
  if (!keys) return generate_pair_key();
  auto pem = keys(role);
  if (!pem) return make_unexpected(pem.error());
  // Same int limit as in read_device_public_key, but reported as a key generation error because
  // the key source is at fault, not the device.
  if (pem->size() > INT_MAX)
    return make_unexpected(PairingError::key_generation("the key source gave an oversized key"));
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())));
  // A BIO that could not be created becomes a null key, so both failures share the error below.
  Pkey key(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!key)
    return make_unexpected(PairingError::key_generation(
        "the key source gave no readable private key: " + openssl_error_text("not PEM")));
  // The PEM reader accepts other key types too. An EC key or a 1024-bit RSA key is refused here,
  // while RSA with 3072 bits passes.
  if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key.get()) < 2048)
    return make_unexpected(
        PairingError::key_generation("the key source gave a key that is not RSA-2048 or larger"));
  return key;
}

// signing_key must hold a private key; subject_key needs only its public half, which is all the
// device key has. Passing the same key twice gives a self-signed certificate.
Result<Cert, PairingError> issue_certificate(EVP_PKEY* signing_key, EVP_PKEY* subject_key,
                                             const PairValidity& validity, CertRole role) {
  ERR_clear_error();
  auto fail = [](std::string_view what) {
    return make_unexpected(PairingError::certificate(openssl_error_text(what)));
  };
  Cert cert(X509_new());
  if (!cert) return fail("out of memory");
  // Extensions are only allowed in version 3, which X.509 encodes as the number 2.
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) return fail("setting the version failed");
  // The serial is changed in place inside the certificate; it is 0 for each certificate issued
  // here.
  if (ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0) != 1)
    return fail("setting the serial failed");
  // Issuer and subject are both the empty name. The setters copy it, so this one is still freed
  // here.
  std::unique_ptr<X509_NAME, NameFree> empty(X509_NAME_new());
  if (!empty || X509_set_issuer_name(cert.get(), empty.get()) != 1 ||
      X509_set_subject_name(cert.get(), empty.get()) != 1) {
    return fail("setting the names failed");
  }
  auto not_before = cert_time(validity.not_before);
  if (!not_before) return make_unexpected(not_before.error());
  auto not_after = cert_time(validity.not_after);
  if (!not_after) return make_unexpected(not_after.error());
  // The set1 calls copy the times, so both ASN1_TIME objects remain owned by this function.
  if (X509_set1_notBefore(cert.get(), not_before->get()) != 1 ||
      X509_set1_notAfter(cert.get(), not_after->get()) != 1) {
    return fail("setting the validity failed");
  }
  // Has to come before add_subject_key_id, which hashes the key stored in the certificate.
  if (X509_set_pubkey(cert.get(), subject_key) != 1) return fail("setting the public key failed");

  std::unique_ptr<BASIC_CONSTRAINTS, BasicConstraintsFree> bc(BASIC_CONSTRAINTS_new());
  if (!bc) return fail("out of memory");
  // cA FALSE is the DER default and so leaves an empty SEQUENCE.
  bc->ca = role == CertRole::Root ? 0xFF : 0;
  // A null pathlen leaves the path length constraint out.
  bc->pathlen = nullptr;
  if (auto r = add_extension(cert.get(), NID_basic_constraints, bc.get(), true); !r) {
    return make_unexpected(r.error());
  }
  if (auto r = add_subject_key_id(cert.get()); !r) return make_unexpected(r.error());
  // Only leaves get a key usage extension. Bits count from the most significant end, so bits 0 and
  // 2 give the byte 0xA0.
  if (role == CertRole::Leaf) {
    std::unique_ptr<ASN1_BIT_STRING, Asn1BitsFree> usage(ASN1_BIT_STRING_new());
    if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1 ||  // digitalSignature
        ASN1_BIT_STRING_set_bit(usage.get(), 2, 1) != 1) {            // keyEncipherment
      return fail("out of memory");
    }
    if (auto r = add_extension(cert.get(), NID_key_usage, usage.get(), true); !r) {
      return make_unexpected(r.error());
    }
  }
  // Signing comes last because the signature covers the fields and extensions above; a later
  // change would invalidate it. X509_sign returns the signature's size, hence the test for <= 0
  // where the setters are tested against 1.
  if (X509_sign(cert.get(), signing_key, EVP_sha256()) <= 0) return fail("signing failed");
  return cert;
}

Result<lockdown::Bytes, PairingError> certificate_pem(X509* cert) {
  ERR_clear_error();
  // A null pointer makes i2d_X509 allocate the buffer itself, which then has to be released with
  // OPENSSL_free.
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) {
    return make_unexpected(
        PairingError::certificate(openssl_error_text("certificate encoding failed")));
  }
  lockdown::Bytes out;
  pem_encode("CERTIFICATE", std::span<const std::uint8_t>(der, static_cast<std::size_t>(len)), out);
  OPENSSL_free(der);
  return out;
}

Result<base::SecretBytes, PairingError> private_key_pem(EVP_PKEY* key) {
  ERR_clear_error();
  auto fail = [](std::string_view what) {
    return make_unexpected(
        PairingError::key_generation("private key encoding: " + openssl_error_text(what)));
  };
  // PrivateKeyInfo is the unencrypted PKCS#8 form, so the encoder's output is the bare key.
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderCtxFree> ctx(OSSL_ENCODER_CTX_new_for_pkey(
      key, OSSL_KEYMGMT_SELECT_KEYPAIR, "DER", "PrivateKeyInfo", nullptr));
  // A context can be created even when no encoder matches the request, so the count is tested too.
  if (!ctx || OSSL_ENCODER_CTX_get_num_encoders(ctx.get()) == 0) return fail("no PKCS#8 encoder");
  unsigned char* der = nullptr;
  std::size_t len = 0;
  if (OSSL_ENCODER_to_data(ctx.get(), &der, &len) != 1 || der == nullptr) {
    return fail("PKCS#8 encoding failed");
  }
  // For 1218 bytes of DER the reservation is 26 * 65 + 64 = 1754 bytes. The text needs 1624 base64
  // characters, 26 line ends and 54 bytes of boundary lines, 1704 in total.
  base::SecretBytes out;
  // Base64 lines plus the two boundary lines, so the text is never moved while it grows.
  out.reserve((len + 47) / 48 * 65 + 64);
  pem_encode("PRIVATE KEY", std::span<const std::uint8_t>(der, len), out);
  // Overwrites the DER before freeing it, because it holds the private key in plain form.
  OPENSSL_clear_free(der, len);
  return out;
}

}  // namespace detail

PairingError validity_error_text(std::string_view encoder_text, std::ptrdiff_t der_position) {
  std::string text = "certificate validity: " + std::string(encoder_text);
  // A negative position means that none is known and leaves the suffix out; position 12 adds " at
  // DER byte 12".
  if (der_position >= 0) text += " at DER byte " + std::to_string(der_position);
  return PairingError::certificate(std::move(text));
}

Result<PairValidity, PairingError> pair_validity(base::SystemTime now) {
  // Tested before the subtraction below, so the difference cannot fall below zero.
  if (now.intervals < base::SystemTime::kUnixEpoch) {
    return make_unexpected(validity_error_text("clock before 1970"));
  }
  // One interval is 100 nanoseconds; the division drops any fraction of a second.
  auto seconds =
      static_cast<std::int64_t>((now.intervals - base::SystemTime::kUnixEpoch) / 10'000'000);
  PairValidity v;
  // The ten years count from not_before, not from now. With now at 1700000000, not_before is
  // 1699913600 and not_after is 2015273600, which is 3,649 days ahead.
  v.not_before = seconds - detail::kOneDay;
  if (__builtin_add_overflow(v.not_before, detail::kTenYears, &v.not_after)) {
    return make_unexpected(validity_error_text("notAfter out of range"));
  }
  // A clock within the first day of 1970 passes the epoch test but fails here: 3600 seconds gives
  // a not_before of -82800.
  for (std::int64_t t : {v.not_before, v.not_after}) {
    if (t < 0) return make_unexpected(validity_error_text("time before 1970 cannot be encoded"));
    if (t > detail::kLastCertSecond) {
      return make_unexpected(validity_error_text("time after the year 9999 cannot be encoded"));
    }
  }
  return v;
}

// Returns a random UUID in upper case; a null fill selects the platform's random source.
Result<std::string, PairingError> new_host_id(RandomFill fill) {
  if (fill == nullptr) fill = &base::random_bytes;
  std::array<unsigned char, 16> b{};
  if (!fill(b.data(), b.size())) {
    return make_unexpected(PairingError::key_generation("the random source failed"));
  }
  // These two lines overwrite six of the 128 random bits: 0xAB in byte 6 becomes 0x4B, and 0xFF in
  // byte 8 becomes 0xBF.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string id;
  id.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    // Dashes before bytes 4, 6, 8 and 10 group the digits 8-4-4-4-12, so 32 digits and 4 dashes
    // fill the 36 reserved characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
    id += kHex[b[i] >> 4];
    id += kHex[b[i] & 0x0F];
  }
  return id;
}

Result<lockdown::PairRecord, PairingError> build_pair_certificates(
    std::span<const std::uint8_t> device_public_key, std::string_view system_buid,
    base::SystemTime now, const PairKeySource& keys) {
  // Read first, so an unusable device key fails before any RSA key is generated or requested.
  auto device_key = detail::read_device_public_key(device_public_key);
  if (!device_key) return make_unexpected(device_key.error());
  auto root_key = detail::pair_key(keys, PairKeyRole::Root);
  if (!root_key) return make_unexpected(root_key.error());
  auto host_key = detail::pair_key(keys, PairKeyRole::Host);
  if (!host_key) return make_unexpected(host_key.error());
  // Computed once, so the three certificates carry identical validity times.
  auto validity = pair_validity(now);
  if (!validity) return make_unexpected(validity.error());

  using detail::CertRole;
  auto root_cert =
      detail::issue_certificate(root_key->get(), root_key->get(), *validity, CertRole::Root);
  if (!root_cert) return make_unexpected(root_cert.error());
  auto host_cert =
      detail::issue_certificate(root_key->get(), host_key->get(), *validity, CertRole::Leaf);
  if (!host_cert) return make_unexpected(host_cert.error());
  // The device keeps its private key; this certificate only binds its public key to the new root.
  auto device_cert =
      detail::issue_certificate(root_key->get(), device_key->get(), *validity, CertRole::Leaf);
  if (!device_cert) return make_unexpected(device_cert.error());

  auto host_id = new_host_id();
  if (!host_id) return make_unexpected(host_id.error());

  // Only the identifiers, the three certificates and the host and root private keys are filled in;
  // escrow_bag and wifi_mac_address keep their defaults.
  lockdown::PairRecord record;
  record.host_id = std::move(*host_id);
  record.system_buid = std::string(system_buid);
  auto host_cert_pem = detail::certificate_pem(host_cert->get());
  if (!host_cert_pem) return make_unexpected(host_cert_pem.error());
  record.host_certificate = std::move(*host_cert_pem);
  auto host_key_pem = detail::private_key_pem(host_key->get());
  if (!host_key_pem) return make_unexpected(host_key_pem.error());
  record.host_private_key = std::move(*host_key_pem);
  auto root_cert_pem = detail::certificate_pem(root_cert->get());
  if (!root_cert_pem) return make_unexpected(root_cert_pem.error());
  record.root_certificate = std::move(*root_cert_pem);
  auto root_key_pem = detail::private_key_pem(root_key->get());
  if (!root_key_pem) return make_unexpected(root_key_pem.error());
  record.root_private_key = std::move(*root_key_pem);
  auto device_cert_pem = detail::certificate_pem(device_cert->get());
  if (!device_cert_pem) return make_unexpected(device_cert_pem.error());
  record.device_certificate = std::move(*device_cert_pem);
  return record;
}

}  // namespace lk::pairing
