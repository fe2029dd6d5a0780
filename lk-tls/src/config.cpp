// Client configurations: the fixed suites, groups and signature schemes, the device
// certificate check and the client credential from the pair record.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include "lk/base/log.hpp"
#include "pem_internal.hpp"
#include "tls_internal.hpp"

namespace lk::tls {

namespace {

// Turns a pair record into an OpenSSL client configuration. build_client_config gets a context
// from make_context, loads a credential with use_pair and hands the result to a ClientConfig that
// owns it. During a handshake OpenSSL calls back into verify_callback, which asks the
// PairRecordVerifier for its verdict, and into new_session_callback, which stores the session in
// the Impl. Both callbacks reach their objects through raw pointers, so a configuration must be
// held for as long as a connection uses it.
constexpr const char* kTarget = "lk_tls::connector";

// The contexts are configured from these strings, in this order of preference. Provider::standard
// and supported_verify_schemes repeat the same choices under other names for descriptions, so a
// change here has to be made there too.
constexpr const char* kTls13Suites =
    "TLS_AES_256_GCM_SHA384:TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr const char* kTls12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* kGroups = "X25519:secp256r1:secp384r1";
constexpr const char* kSigalgs =
    "ecdsa_secp384r1_sha384:ecdsa_secp256r1_sha256:ed25519:rsa_pss_rsae_sha512:"
    "rsa_pss_rsae_sha384:rsa_pss_rsae_sha256:rsa_pkcs1_sha512:rsa_pkcs1_sha384:rsa_pkcs1_sha256";

// Takes the place of OpenSSL's own chain verification, so the verifier's key comparison is the
// whole decision. A missing leaf or a failed encoding leaves `der` empty, which matches no key:
// Strict then refuses it and WarnOnMismatch accepts it.
int verify_callback(X509_STORE_CTX* store, void* arg) {
  auto* verifier = static_cast<PairRecordVerifier*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  Bytes der;
  if (leaf != nullptr) {
    unsigned char* enc = nullptr;
    int n = i2d_X509(leaf, &enc);
    if (n > 0) der.assign(enc, enc + n);
    OPENSSL_free(enc);
  }
  if (verifier->verify_server_cert(der)) return 1;
  X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return 0;
}

// The lock is needed because connections that share a configuration can deliver sessions at the
// same time. One session is kept, the latest, so the previous reference is released first.
int new_session_callback(SSL* ssl, SSL_SESSION* session) {
  auto* impl = static_cast<ClientConfig::Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  // Returning 0 tells OpenSSL that the reference was not taken, so it releases the session itself.
  if (impl == nullptr) return 0;
  std::lock_guard lk(impl->session_lock);
  if (impl->session != nullptr) SSL_SESSION_free(impl->session);
  impl->session = session;
  return 1;  // we keep the reference
}

struct CtxFailure {
  std::string text;
};

// A context with the versions and the provider's lists; nothing about the pair record.
Result<SSL_CTX*, CtxFailure> make_context(std::span<const TlsVersion> versions) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return lk::make_unexpected(CtxFailure{detail::ssl_error_text("no context")});
  // The floor is TLS 1.2 whatever `versions` holds; the list only decides the ceiling. {Tls12}
  // gives 1.2 to 1.2, and {Tls12, Tls13} gives 1.2 to 1.3.
  bool tls13 = false;
  for (TlsVersion v : versions) tls13 = tls13 || v == TlsVersion::Tls13;
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, tls13 ? TLS1_3_VERSION : TLS1_2_VERSION) == 1 &&
            SSL_CTX_set_ciphersuites(ctx, kTls13Suites) == 1 &&
            SSL_CTX_set_cipher_list(ctx, kTls12Suites) == 1 &&
            SSL_CTX_set1_groups_list(ctx, kGroups) == 1 && SSL_CTX_set1_sigalgs_list(ctx, kSigalgs) == 1;
  if (!ok) {
    std::string text = detail::ssl_error_text("refused");
    SSL_CTX_free(ctx);
    return lk::make_unexpected(CtxFailure{std::move(text)});
  }
  // A write may return after part of the data, and a repeated write may pass the same bytes from a
  // different address, which OpenSSL would otherwise reject.
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // TLS 1.2 alone is only ever offered after a device refused TLS 1.3: the fallback signal
  // lets a device that does speak TLS 1.3 refuse a downgrade forced by something in between.
  if (!tls13) SSL_CTX_set_mode(ctx, SSL_MODE_SEND_FALLBACK_SCSV);
  return ctx;
}

// Holds references into the pair record, so it must not outlive that record.
struct PairKeys {
  std::string_view label;
  const Bytes& certificate;
  const base::SecretBytes& key;
};

// Loads one key pair into `ctx`; the reason when it cannot.
std::optional<std::string> use_pair(SSL_CTX* ctx, const PairKeys& pair) {
  std::string missing = fmt::format("{} pair missing or unparsable", pair.label);
  if (pair.certificate.empty() || pair.key.empty()) return missing;
  auto cert = detail::first_pem_section(pair.certificate, {"CERTIFICATE"}, false);
  if (!cert) return missing;
  // The label found here selects the decoder below. The last argument makes the PEM reader use
  // secure buffers and clear the decoded data.
  auto key = detail::first_pem_section(pair.key, {"RSA PRIVATE KEY", "PRIVATE KEY", "EC PRIVATE KEY"}, true);
  if (!key) return missing;

  // Reads and empties the OpenSSL error queue, so it has to run right after the call that failed.
  auto refused = [&](std::string_view fallback) {
    return fmt::format("{} pair refused: {}", pair.label, detail::ssl_error_text(fallback));
  };
  // The d2i functions advance the pointer they are given, hence the separate `p` and `k`.
  const unsigned char* p = cert->der.data();
  X509* x509 = d2i_X509(nullptr, &p, static_cast<long>(cert->der.size()));
  if (x509 == nullptr) return refused("certificate not decodable");
  const unsigned char* k = key->der.data();
  long klen = static_cast<long>(key->der.size());
  EVP_PKEY* pkey = nullptr;
  if (key->label == "RSA PRIVATE KEY") {
    pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &k, klen);
  } else if (key->label == "EC PRIVATE KEY") {
    pkey = d2i_PrivateKey(EVP_PKEY_EC, nullptr, &k, klen);
  } else {
    // A "PRIVATE KEY" section is PKCS#8, which names its own algorithm; for the other two labels
    // the key type has to be passed in.
    PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &k, klen);
    if (info != nullptr) {
      pkey = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
    }
  }
  std::optional<std::string> reason;
  if (pkey == nullptr) {
    reason = refused("private key not decodable");
  } else if (SSL_CTX_use_certificate(ctx, x509) != 1 || SSL_CTX_use_PrivateKey(ctx, pkey) != 1 ||
             SSL_CTX_check_private_key(ctx) != 1) {
    reason = refused("key does not belong to the certificate");
  }
  // The context holds its own references to whatever it accepted, so both objects are released on
  // success and failure alike. Freeing a null key does nothing.
  EVP_PKEY_free(pkey);
  X509_free(x509);
  return reason;
}

}  // namespace

namespace detail {
// Reports the newest queued error and drops the rest, so that stale entries cannot be blamed on a
// later call. `fallback` is used when the queue is empty, and the numeric form when OpenSSL has no
// reason text for the code.
std::string ssl_error_text(std::string_view fallback) {
  unsigned long code = ERR_peek_last_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? std::string(reason) : std::string(buf);
}
}  // namespace detail

std::string_view variant_name(CertPolicy p) {
  return p == CertPolicy::Strict ? "Strict" : "WarnOnMismatch";
}

std::string_view variant_name(TlsVersion v) { return v == TlsVersion::Tls13 ? "TLSv1_3" : "TLSv1_2"; }

// Built on the first call, which C++ makes thread-safe for a local static, and shared by later
// callers.
std::shared_ptr<const Provider> Provider::standard() {
  static const std::shared_ptr<const Provider> provider = std::make_shared<const Provider>(Provider{
      {"TLS13_AES_256_GCM_SHA384", "TLS13_AES_128_GCM_SHA256", "TLS13_CHACHA20_POLY1305_SHA256",
       "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256",
       "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384",
       "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256"},
      {"X25519", "secp256r1", "secp384r1"},
      supported_verify_schemes()});
  return provider;
}

base::FmtResult Provider::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "CryptoProvider")
      .field("cipher_suites", cipher_suites)
      .field("kx_groups", kx_groups)
      .field("signature_verification_algorithms", signature_schemes)
      .finish_non_exhaustive();
}

std::vector<std::string_view> supported_verify_schemes() {
  return {"ECDSA_NISTP384_SHA384", "ECDSA_NISTP256_SHA256", "ED25519",
          "RSA_PSS_SHA512",        "RSA_PSS_SHA384",        "RSA_PSS_SHA256",
          "RSA_PKCS1_SHA512",      "RSA_PKCS1_SHA384",      "RSA_PKCS1_SHA256"};
}

// A certificate that cannot be read, on either side, counts as a difference. Differing keys give
// false under Strict and true under WarnOnMismatch; equal keys give true under both.
bool PairRecordVerifier::verify_server_cert(std::span<const std::uint8_t> end_entity_der) {
  bool differ = !public_keys_match(expected_device_cert_, end_entity_der);
  // Overwritten by each check, so the flag tells the result of the latest one and does not
  // accumulate.
  mismatch_seen_.exchange(differ);
  return !differ || policy_ == CertPolicy::WarnOnMismatch;
}

base::FmtResult PairRecordVerifier::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "PairRecordVerifier")
      .field("expected_device_cert", expected_device_cert_)
      .field("provider", provider_)
      .field("policy", policy_)
      .field("mismatch_seen", mismatch_seen_.load())
      .finish();
}

ClientConfig::Impl::~Impl() {
  if (session != nullptr) SSL_SESSION_free(session);
  if (ctx != nullptr) SSL_CTX_free(ctx);
}

ClientConfig::ClientConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ClientConfig::~ClientConfig() = default;
const std::vector<TlsVersion>& ClientConfig::versions() const { return impl_->versions; }
const PairRecordVerifier& ClientConfig::verifier() const { return *impl_->verifier; }
std::string_view ClientConfig::credential() const { return impl_->credential; }

base::FmtResult ClientConfig::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "ClientConfig")
      .field("versions", impl_->versions)
      .field("verifier", impl_->verifier)
      .field("client_auth", impl_->credential)
      .finish_non_exhaustive();
}

// Tries the host pair, then the root pair, and returns the first that loads. A context that cannot
// be made ends the search at once, since the other pair would meet the same settings.
Result<std::shared_ptr<const ClientConfig>, TlsFailure> build_client_config(
    const DeviceTlsConnector& connector, const PairRecord& record, std::span<const TlsVersion> versions) {
  std::shared_ptr<const Provider> provider = Provider::standard();
  // Without a readable device certificate the expected value is empty and matches no device, so
  // Strict refuses every one.
  Bytes expected = pem_certificate_der(record.device_certificate).value_or(Bytes{});
  auto verifier = std::make_shared<PairRecordVerifier>(std::move(expected), provider, connector.policy());

  std::vector<std::string> reasons;
  const PairKeys pairs[] = {{"host", record.host_certificate, record.host_private_key},
                            {"root", record.root_certificate, record.root_private_key}};
  for (const PairKeys& pair : pairs) {
    // Each pair gets a fresh context, because a failed use_pair may already have put its
    // certificate into the old one.
    auto ctx = make_context(versions);
    if (!ctx) return lk::make_unexpected(TlsFailure::other(fmt::format("protocol versions: {}", ctx.error().text)));
    std::optional<std::string> reason = use_pair(*ctx, pair);
    if (reason) {
      SSL_CTX_free(*ctx);
      reasons.push_back(std::move(*reason));
      continue;
    }
    auto impl = std::make_unique<ClientConfig::Impl>();
    impl->ctx = *ctx;
    impl->versions.assign(versions.begin(), versions.end());
    impl->verifier = verifier;
    impl->credential = pair.label;
    // On a client this makes a failed certificate check end the handshake.
    SSL_CTX_set_verify(impl->ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_cert_verify_callback(impl->ctx, verify_callback, verifier.get());
    // The pointer stays valid when `impl` is moved into the ClientConfig, as only ownership moves.
    // The Impl's shared_ptr likewise keeps the verifier alive for the callback above.
    SSL_CTX_set_app_data(impl->ctx, impl.get());
    // OpenSSL stores no sessions itself; they go to the callback set next.
    SSL_CTX_set_session_cache_mode(impl->ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    SSL_CTX_sess_set_new_cb(impl->ctx, new_session_callback);
    if (pair.label == "root") {
      LK_DEBUG(kTarget, "the host key pair is unusable; using the root pair as client certificate");
    }
    return std::make_shared<const ClientConfig>(std::move(impl));
  }
  // With both pairs absent the text is "host pair missing or unparsable; root pair missing or
  // unparsable".
  std::string detail;
  for (std::size_t i = 0; i < reasons.size(); ++i) {
    if (i > 0) detail += "; ";
    detail += reasons[i];
  }
  return lk::make_unexpected(TlsFailure{TlsFailureKind::BadCredentials, std::move(detail)});
}

}  // namespace lk::tls
