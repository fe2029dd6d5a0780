// The OpenSSL steps behind build_pair_certificates, each on its own so tests can reach them.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "lk/base/result.hpp"
#include "lk/base/secret.hpp"
#include "lk/lockdown/pair_record.hpp"
#include "lk/pairing/error.hpp"
#include "lk/pairing/keys.hpp"

namespace lk::pairing::detail {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// The oldest message in OpenSSL's error queue (which is then emptied), or `fallback`.
[[nodiscard]] std::string openssl_error_text(std::string_view fallback);

// The device's key from its PEM text, with the texts the caller wraps as Certificate.
[[nodiscard]] Result<Pkey, PairingError> read_device_public_key(std::span<const std::uint8_t> pem);

// RSA-2048, exponent 65537, two primes.
[[nodiscard]] Result<Pkey, PairingError> generate_pair_key();
// The key of `role` from `keys`, or a generated one when there is no source.
[[nodiscard]] Result<Pkey, PairingError> pair_key(const PairKeySource& keys, PairKeyRole role);

enum class CertRole : std::uint8_t { Root, Leaf };

[[nodiscard]] Result<Cert, PairingError> issue_certificate(EVP_PKEY* signing_key,
                                                           EVP_PKEY* subject_key,
                                                           const PairValidity& validity,
                                                           CertRole role);

// PEM text: no headers, 64-column base64 lines, every line ending in one LF.
[[nodiscard]] Result<lockdown::Bytes, PairingError> certificate_pem(X509* cert);
// PKCS#8 "PRIVATE KEY"; the DER and the text live only in wiped memory.
[[nodiscard]] Result<base::SecretBytes, PairingError> private_key_pem(EVP_PKEY* key);

// RFC 7468 text for `der` under `label`, appended to `out`. The line buffer is wiped, since
// `der` may be a private key.
template <class Out>
void pem_encode(std::string_view label, std::span<const std::uint8_t> der, Out& out) {
  auto put = [&out](std::string_view s) { out.insert(out.end(), s.begin(), s.end()); };
  put("-----BEGIN ");
  put(label);
  put("-----\n");
  unsigned char line[64 + 1];
  for (std::size_t at = 0; at < der.size(); at += 48) {
    std::size_t n = der.size() - at < 48 ? der.size() - at : 48;
    int len = EVP_EncodeBlock(line, der.data() + at, static_cast<int>(n));
    out.insert(out.end(), line, line + len);
    out.push_back('\n');
  }
  base::secure_zero(line, sizeof line);
  put("-----END ");
  put(label);
  put("-----\n");
}

}  // namespace lk::pairing::detail
