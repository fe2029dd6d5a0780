// The TLS client that authenticates a device with its pair record: the shared connector with
// its configuration cache and its memory of TLS-1.2-only devices, the device certificate
// check, the handshake and the transport that carries a session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/base/secret.hpp"
#include "lk/base/sync.hpp"
#include "lk/lockdown/error.hpp"
#include "lk/lockdown/pair_record.hpp"
#include "lk/lockdown/tls_connector.hpp"
#include "lk/wire/transport.hpp"

namespace lk::tls {

using Bytes = std::vector<std::uint8_t>;
using lockdown::PairRecord;
using lockdown::TlsConnection;
using lockdown::TlsFailure;
using lockdown::TlsFailureKind;

// What the certificate check does when the device's key is not the pair record's.
enum class CertPolicy : std::uint8_t { WarnOnMismatch = 0, Strict = 1 };
[[nodiscard]] std::string_view variant_name(CertPolicy p);

enum class TlsVersion : std::uint8_t { Tls12, Tls13 };
[[nodiscard]] std::string_view variant_name(TlsVersion v);

// The strict policy's refusal of a device certificate that is not the pair record's. It is a
// rejected handshake: the record is stale for this device (is_certificate_mismatch).
inline constexpr std::string_view kStrictMismatchText =
    "the device certificate is not the pair record's DeviceCertificate";
[[nodiscard]] inline bool is_certificate_mismatch(const TlsFailure& f) {
  return f.kind == TlsFailureKind::HandshakeRejected && f.detail == kStrictMismatchText;
}

// The fixed cryptographic choices of every configuration.
struct Provider {
  std::vector<std::string_view> cipher_suites;  // description names, in preference order
  std::vector<std::string_view> kx_groups;
  std::vector<std::string_view> signature_schemes;

  [[nodiscard]] static std::shared_ptr<const Provider> standard();
  base::FmtResult describe(base::Formatter& f) const;
};

// Signature schemes in the order offered to the device.
[[nodiscard]] std::vector<std::string_view> supported_verify_schemes();

// The check of the device's certificate: its public key against the pair record's.
class PairRecordVerifier {
 public:
  PairRecordVerifier(Bytes expected_device_cert, std::shared_ptr<const Provider> provider,
                     CertPolicy policy)
      : expected_device_cert_(std::move(expected_device_cert)),
        provider_(std::move(provider)),
        policy_(policy) {}

  // True when the certificate is accepted; records whether the keys differed.
  [[nodiscard]] bool verify_server_cert(std::span<const std::uint8_t> end_entity_der);

  [[nodiscard]] const Bytes& expected_device_cert() const { return expected_device_cert_; }
  [[nodiscard]] CertPolicy policy() const { return policy_; }
  [[nodiscard]] bool mismatch_seen() const { return mismatch_seen_.load(); }

  base::FmtResult describe(base::Formatter& f) const;

 private:
  Bytes expected_device_cert_;
  std::shared_ptr<const Provider> provider_;
  CertPolicy policy_;
  std::atomic<bool> mismatch_seen_{false};
};

// An immutable client configuration (apart from its session store and its check's flag).
class ClientConfig {
 public:
  struct Impl;
  explicit ClientConfig(std::unique_ptr<Impl> impl);
  ~ClientConfig();
  ClientConfig(const ClientConfig&) = delete;
  ClientConfig& operator=(const ClientConfig&) = delete;

  [[nodiscard]] const std::vector<TlsVersion>& versions() const;
  [[nodiscard]] const PairRecordVerifier& verifier() const;
  // "host" or "root": which key pair is the client credential.
  [[nodiscard]] std::string_view credential() const;
  [[nodiscard]] Impl& impl() const { return *impl_; }

  base::FmtResult describe(base::Formatter& f) const;

 private:
  std::unique_ptr<Impl> impl_;
};

class DeviceTlsConnector;

[[nodiscard]] std::string pair_record_fingerprint(const PairRecord& record);
// Carriage returns removed, trailing zero bytes cut. Wiped when released.
[[nodiscard]] base::SecretBytes normalize_pem(std::span<const std::uint8_t> bytes);
// DER of the first CERTIFICATE section.
[[nodiscard]] std::optional<Bytes> pem_certificate_der(std::span<const std::uint8_t> bytes);
// DER of the SubjectPublicKeyInfo of one whole DER certificate.
[[nodiscard]] std::optional<Bytes> subject_public_key_der(std::span<const std::uint8_t> der);
[[nodiscard]] bool public_keys_match(std::span<const std::uint8_t> expected,
                                     std::span<const std::uint8_t> presented);

[[nodiscard]] Result<std::shared_ptr<const ClientConfig>, TlsFailure> build_client_config(
    const DeviceTlsConnector& connector, const PairRecord& record,
    std::span<const TlsVersion> versions);

// A TLS alert's name: "BadCertificate", or "AlertDescription(0x..)" for an unnamed code.
[[nodiscard]] std::string alert_name(std::uint8_t code);

// The transport of an established session; sends close_notify once when dropped.
class TlsTransport final : public wire::Transport {
 public:
  struct Stream;
  TlsTransport(std::unique_ptr<Stream> stream, std::string description);
  ~TlsTransport() override;
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  base::FmtResult describe(base::Formatter& f) const override;
  [[nodiscard]] Result<std::size_t, wire::IoError> read(std::span<std::uint8_t> buf) override;
  [[nodiscard]] Result<std::size_t, wire::IoError> write(std::span<const std::uint8_t> buf) override;
  [[nodiscard]] Result<void, wire::IoError> flush() override;
  [[nodiscard]] Result<void, wire::IoError> set_read_timeout(
      std::optional<std::chrono::nanoseconds> timeout) override;
  [[nodiscard]] Result<void, wire::IoError> set_write_timeout(
      std::optional<std::chrono::nanoseconds> timeout) override;
  [[nodiscard]] std::shared_ptr<wire::CancelHook> waker() const override;
  [[nodiscard]] std::string description() const override;
  void attach_cancel(const wire::CancelToken& token) override;
  // Passed to the inner transport, whose reads and writes are the ones to end.
  void set_operation_cancel(std::optional<wire::CancelToken> token) override;
  // Passed to the inner transport, so every read of the BIO ends by it.
  void set_read_deadline(std::optional<base::Instant> until) override;

  [[nodiscard]] const std::string& tls_description() const { return description_; }
  // DER of the device's certificate as the session reports it; empty when none.
  [[nodiscard]] Bytes peer_certificate_der() const;
  [[nodiscard]] bool session_reused() const;

 private:
  std::unique_ptr<Stream> stream_;
  std::string description_;
  bool close_notify_sent_ = false;
};

struct HandshakeOutcome {
  struct Established {
    std::unique_ptr<TlsTransport> transport;
  };
  struct VersionRefused {
    std::unique_ptr<wire::Transport> inner;  // handed back unclosed
  };
  struct Failed {
    TlsFailure failure;  // the inner transport has been closed
  };
  std::variant<Established, VersionRefused, Failed> v;
};

// The whole handshake ends within `budget`, however the peer paces its bytes, and at once when
// `token` is cancelled, between two of its reads as well as during one.
inline constexpr std::chrono::nanoseconds kHandshakeBudget = std::chrono::seconds(10);
[[nodiscard]] HandshakeOutcome drive_handshake(const std::shared_ptr<const ClientConfig>& config,
                                               std::unique_ptr<wire::Transport> inner,
                                               const wire::CancelToken& token,
                                               std::chrono::nanoseconds budget = kHandshakeBudget);
[[nodiscard]] inline HandshakeOutcome drive_handshake(
    const std::shared_ptr<const ClientConfig>& config, std::unique_ptr<wire::Transport> inner,
    std::chrono::nanoseconds budget = kHandshakeBudget) {
  return drive_handshake(config, std::move(inner), wire::CancelToken(), budget);
}

[[nodiscard]] TlsConnection log_handshake_result(std::unique_ptr<TlsTransport> transport,
                                                 std::span<const std::uint8_t> expected);

class DeviceTlsConnector final : public lockdown::TlsConnector {
 public:
  explicit DeviceTlsConnector(CertPolicy policy) : policy_(policy) {}
  [[nodiscard]] bool requires_session_tls() const override { return policy_ == CertPolicy::Strict; }

  base::FmtResult describe(base::Formatter& f) const override;
  using lockdown::TlsConnector::connect;
  [[nodiscard]] Result<TlsConnection, TlsFailure> connect(std::unique_ptr<wire::Transport> transport,
                                                          const PairRecord& record,
                                                          const wire::CancelToken& token) override;

  [[nodiscard]] CertPolicy policy() const { return policy_; }
  [[nodiscard]] bool is_tls12_only(const std::string& fingerprint) const;
  [[nodiscard]] std::shared_ptr<const ClientConfig> cached_config(const std::string& fingerprint) const;

 private:
  using ConfigMap = std::unordered_map<std::string, std::shared_ptr<const ClientConfig>>;
  using FingerprintSet = std::unordered_set<std::string>;

  base::Mutex<ConfigMap> configs_;
  base::Mutex<FingerprintSet> tls12_only_;
  CertPolicy policy_;
};

}  // namespace lk::tls
