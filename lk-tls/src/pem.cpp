// PEM texts of pair records, certificate keys and the fingerprint.
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <fmt/format.h>

#include "lk/tls/connector.hpp"
#include "pem_internal.hpp"
#include "lk/base/bytes.hpp"

namespace lk::tls {

// Reads the PEM and DER data of pair records and derives from it the values used to compare and
// identify them. Text passes through normalize_pem, then first_pem_section picks a section by
// label, and pem_certificate_der returns its DER. public_keys_match reduces two such certificates
// to their public keys, while pair_record_fingerprint hashes record fields as they are stored,
// without normalizing them. Unreadable input gives an empty optional, and the OpenSSL errors it
// caused are cleared.
base::SecretBytes normalize_pem(std::span<const std::uint8_t> bytes) {
  base::SecretBytes out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    if (b != 0x0D) out.push_back(b);
  }
  while (!out.empty() && out.back() == 0) out.pop_back();
  return out;
}

namespace detail {

// Sections with other labels are skipped, so a key is found even after a certificate in the same
// text. The search ends at the first match or when no further section can be read.
std::optional<PemSection> first_pem_section(std::span<const std::uint8_t> text,
                                            std::initializer_list<std::string_view> labels,
                                            bool secret) {
  base::SecretBytes normalized = normalize_pem(text);
  if (normalized.empty()) return std::nullopt;
  // The BIO reads `normalized` in place without copying it, so that buffer has to outlive the BIO.
  BIO* bio = BIO_new_mem_buf(normalized.data(), static_cast<int>(normalized.size()));
  if (bio == nullptr) return std::nullopt;
  std::optional<PemSection> found;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    unsigned int flags = PEM_FLAG_EAY_COMPATIBLE | (secret ? PEM_FLAG_SECURE : 0);
    if (PEM_read_bio_ex(bio, &name, &header, &data, &len, flags) != 1) break;
    bool match = false;
    for (std::string_view l : labels) match = match || l == name;
    if (match) {
      found.emplace();
      found->label = name;
      found->der.assign(data, data + len);
    }
    // The secure flag makes OpenSSL allocate these buffers from its secure heap, so they need the
    // matching free functions. This runs for skipped sections too.
    if (secret) {
      OPENSSL_secure_clear_free(data, static_cast<std::size_t>(len));
      OPENSSL_secure_free(name);
      OPENSSL_secure_free(header);
    } else {
      OPENSSL_free(data);
      OPENSSL_free(name);
      OPENSSL_free(header);
    }
    if (found) break;
  }
  BIO_free(bio);
  // Running out of sections queues an error, which ssl_error_text could otherwise report for a
  // later failure.
  ERR_clear_error();
  return found;
}

}  // namespace detail

std::optional<Bytes> pem_certificate_der(std::span<const std::uint8_t> bytes) {
  auto section = detail::first_pem_section(bytes, {"CERTIFICATE"}, false);
  if (!section) return std::nullopt;
  return Bytes(section->der.begin(), section->der.end());
}

std::optional<Bytes> subject_public_key_der(std::span<const std::uint8_t> der) {
  // The limit is 268435456 bytes, which keeps the cast to long below in range even where long has
  // 32 bits.
  if (der.empty() || der.size() >= (std::size_t{1} << 28)) return std::nullopt;
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) {
    ERR_clear_error();
    return std::nullopt;
  }
  std::optional<Bytes> out;
  // d2i_X509 leaves `p` just after the certificate. For an 800-byte certificate in an 803-byte
  // buffer it stops three bytes early, and the input is refused.
  if (p == der.data() + der.size()) {
    X509_PUBKEY* key = X509_get_X509_PUBKEY(cert);
    unsigned char* enc = nullptr;
    int n = key ? i2d_X509_PUBKEY(key, &enc) : -1;
    if (n > 0) out = Bytes(enc, enc + n);
    OPENSSL_free(enc);
  }
  X509_free(cert);
  ERR_clear_error();
  return out;
}

// A reissued certificate with the same key still matches. Two unreadable inputs do not match each
// other.
bool public_keys_match(std::span<const std::uint8_t> expected, std::span<const std::uint8_t> presented) {
  auto a = subject_public_key_der(expected);
  auto b = subject_public_key_der(presented);
  return a && b && *a == *b;
}

std::string pair_record_fingerprint(const PairRecord& record) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // Each field is preceded by its length as eight big-endian bytes (300 ends in 01 2C), so "ab"
  // then "c" hashes differently from "a" then "bc". An empty field still adds its eight zero
  // bytes.
  auto feed = [&](const std::uint8_t* data, std::size_t len) {
    std::uint8_t n[8];
    for (int i = 0; i < 8; ++i) n[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(len) >> (56 - 8 * i));
    EVP_DigestUpdate(ctx, n, sizeof n);
    if (len > 0) EVP_DigestUpdate(ctx, data, len);
  };
  feed(reinterpret_cast<const std::uint8_t*>(record.host_id.data()), record.host_id.size());
  feed(record.host_certificate.data(), record.host_certificate.size());
  feed(record.root_certificate.data(), record.root_certificate.size());
  feed(record.device_certificate.data(), record.device_certificate.size());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, digest, &len);
  EVP_MD_CTX_free(ctx);
  return detail::hex(std::span<const std::uint8_t>(digest, len));
}

namespace detail {

std::string hex(std::span<const std::uint8_t> bytes) { return base::to_hex(bytes); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return hex(std::span<const std::uint8_t>(digest, len));
}

}  // namespace detail

}  // namespace lk::tls
