// The shared connector: the configuration cache, the TLS-1.2-only memory and the single
// TLS 1.2 retry after a protocol_version alert.
#include <fmt/format.h>

#include "lk/base/log.hpp"
#include "tls_internal.hpp"

namespace lk::tls {

namespace {

// Opens a TLS session over a given transport with at most two handshakes per call. connect works
// by the pair record's fingerprint: the TLS-1.2-only set decides which versions to offer, and the
// map supplies the configuration for the wider offer or receives a new one. A version refusal of
// the wider offer adds the fingerprint to the set and leads to one more handshake. The set and the
// map have separate locks, and neither is held during a handshake.
constexpr const char* kTarget = "lk_tls::connector";
constexpr TlsVersion kBoth[] = {TlsVersion::Tls12, TlsVersion::Tls13};
constexpr TlsVersion kTls12[] = {TlsVersion::Tls12};

Result<TlsConnection, TlsFailure> finish(HandshakeOutcome outcome, const Bytes& expected,
                                         std::string_view refused_again) {
  if (auto* e = std::get_if<HandshakeOutcome::Established>(&outcome.v)) {
    return log_handshake_result(std::move(e->transport), expected);
  }
  if (auto* f = std::get_if<HandshakeOutcome::Failed>(&outcome.v)) return lk::make_unexpected(f->failure);
  // Refused again: the transport handed back is dropped, which closes it.
  return lk::make_unexpected(TlsFailure::rejected(std::string(refused_again)));
}

}  // namespace

base::FmtResult DeviceTlsConnector::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "DeviceTlsConnector")
      .field("configs", configs_)
      .field("tls12_only", tls12_only_)
      .field("policy", policy_)
      .finish();
}

bool DeviceTlsConnector::is_tls12_only(const std::string& fingerprint) const {
  return tls12_only_.lock()->contains(fingerprint);
}

std::shared_ptr<const ClientConfig> DeviceTlsConnector::cached_config(const std::string& fingerprint) const {
  // The caller gets its own shared_ptr, so the configuration stays usable after the lock is
  // released, even if the entry is replaced.
  auto map = configs_.lock();
  auto it = map->find(fingerprint);
  return it == map->end() ? nullptr : it->second;
}

Result<TlsConnection, TlsFailure> DeviceTlsConnector::connect(std::unique_ptr<wire::Transport> transport,
                                                              const PairRecord& record,
                                                              const wire::CancelToken& token) {
  std::string fingerprint = pair_record_fingerprint(record);
  bool known_tls12 = is_tls12_only(fingerprint);

  std::shared_ptr<const ClientConfig> config;
  if (known_tls12) {
    // Configurations for TLS 1.2 alone are built anew each time; the map holds only those that
    // offer both versions.
    auto built = build_client_config(*this, record, kTls12);
    if (!built) return lk::make_unexpected(built.error());
    config = std::move(*built);
  } else {
    std::string key = pair_record_fingerprint(record);
    config = cached_config(key);
    if (!config) {
      auto built = build_client_config(*this, record, kBoth);
      if (!built) return lk::make_unexpected(built.error());
      config = std::move(*built);
      // The lock was free during the build, so two threads may both build for one key. The later
      // insertion wins, and the earlier configuration lives on with its user.
      configs_.lock()->insert_or_assign(std::move(key), config);
    }
  }

  Bytes expected = pem_certificate_der(record.device_certificate).value_or(Bytes{});
  HandshakeOutcome outcome = drive_handshake(config, std::move(transport), token);
  auto* refused = std::get_if<HandshakeOutcome::VersionRefused>(&outcome.v);
  // No refusal is present here, so the empty text goes unused.
  if (refused == nullptr) return finish(std::move(outcome), expected, "");
  if (known_tls12) return lk::make_unexpected(TlsFailure::rejected("protocol_version alert for TLS 1.2"));

  LK_WARN(kTarget, "the device refused the TLS 1.2 + 1.3 offer (protocol_version); retrying with TLS 1.2 only");
  // Recorded before the retry, so later connections start with TLS 1.2 even if this retry fails.
  tls12_only_.lock()->insert(fingerprint);
  // The refused handshake left the transport open, so the retry runs over the same one.
  std::unique_ptr<wire::Transport> inner = std::move(refused->inner);
  auto built = build_client_config(*this, record, kTls12);
  if (!built) return lk::make_unexpected(built.error());
  return finish(drive_handshake(*built, std::move(inner), token), expected, "protocol_version alert for TLS 1.2 too");
}

}  // namespace lk::tls
