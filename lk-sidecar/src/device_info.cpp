// One reading of a device over lockdown: facts before the session, trust from the pair
// record and the session start, and inside the TLS session the facts again, the backup
// domain and the disk usage when asked for.
#include <algorithm>

#include "lk/lockdown/client.hpp"
#include "lk/sidecar/backend.hpp"
#include "lk/sidecar/convert.hpp"
#include "lk/sidecar/plist_json.hpp"
#include "lk/usbmux/client.hpp"
#include "device_info_internal.hpp"

namespace lk::sidecar {

namespace {

// The wait for values inside and outside the session is ten times the wait for disk usage, because
// a failed disk usage read just leaves the storage fields unset while other failed reads end the
// whole reading.
constexpr std::string_view kDiskUsageDomain = "com.apple.disk_usage";
constexpr auto kValueWait = std::chrono::seconds(10);
constexpr auto kStorageWait = std::chrono::seconds(1);

bool asks_for(const std::vector<DeviceInfoPart>& include, DeviceInfoPart part) {
  return std::find(include.begin(), include.end(), part) != include.end();
}

}  // namespace

// Sorts a failed session start into two outcomes. A verdict becomes part of a successful reading,
// while nullopt makes read_device_info return the failure as an error. NotTrusted is used where
// the failure says something about the pairing. Unknown is used where the device left or the time
// ran out, so nothing was learned about trust.
std::optional<detail::Verdict> detail::trust_verdict(const lockdown::LockdownError& e) {
  using detail::Verdict;
  using K = lockdown::LockdownError::Kind;
  auto not_trusted = [](TrustReason r, std::optional<std::string> err = std::nullopt) {
    return Verdict{TrustState::NotTrusted, TrustDetail{r, std::move(err)}};
  };
  auto unknown = [](TrustReason r) { return Verdict{TrustState::Unknown, TrustDetail{r, std::nullopt}}; };
  switch (e.kind()) {
    case K::Device:
      // Among the errors the device itself reports, this one code speaks about trust. Other codes
      // stay errors, so a device that refuses for another reason is not shown as unpaired.
      if (e.device_error()->code == lockdown::LockdownErrorCode::InvalidHostID)
        return not_trusted(TrustReason::InvalidHostId, e.device_error()->error);
      return std::nullopt;
    case K::PairRecordUnusable:
      return not_trusted(TrustReason::PairRecordUnusable);
    case K::Tls:
      // A certificate that is not the record's is a rejected handshake too: not trusted, so
      // pairing anew can recover the device.
      if (e.tls_failure()->kind == lockdown::TlsFailureKind::HandshakeRejected)
        return not_trusted(TrustReason::HandshakeRejected, e.display());
      // Credentials that TLS cannot use come from the pair record, so this shares its reason with
      // the PairRecordUnusable kind above.
      if (e.tls_failure()->kind == lockdown::TlsFailureKind::BadCredentials)
        return not_trusted(TrustReason::PairRecordUnusable);
      return std::nullopt;
    case K::Usbmux:
      if (e.mux_error()->kind() == usbmux::MuxError::Kind::BadDevice) return unknown(TrustReason::DeviceGone);
      return std::nullopt;
    case K::Transport: {
      const wire::TransportError& t = *e.transport_error();
      if (t.kind() == wire::TransportError::Kind::DeadlineExceeded) return unknown(TrustReason::Timeout);
      if (wire::is_disconnect(t)) return unknown(TrustReason::DeviceGone);
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

namespace {

// An absent value and a value that is not a dictionary both give nullopt, so the caller decides
// whether that means no facts or keeping the ones it already has.
std::optional<DeviceFacts> facts_of(const std::optional<wire::plist::Value>& value, bool in_session) {
  if (!value) return std::nullopt;
  const auto* dict = value->as_dictionary();
  if (dict == nullptr) return std::nullopt;
  return lockdown::LockdownClient::read_device_info(*dict, in_session);
}

}  // namespace

// Returns used bytes first and free bytes second. A total of 128000 with 48000 available gives
// (80000, 48000). A missing key, a non-integer or a negative number in either place gives nullopt,
// so a half-known pair is not reported.
std::optional<std::pair<std::uint64_t, std::uint64_t>> storage_from_disk_usage(const wire::plist::Value& value) {
  const auto* d = value.as_dictionary();
  if (d == nullptr) return std::nullopt;
  auto number = [&](std::string_view key) -> std::optional<std::uint64_t> {
    const wire::plist::Value* v = d->find(key);
    if (v == nullptr) return std::nullopt;
    auto i = v->as_integer();
    if (!i) return std::nullopt;
    auto s = i->as_i64();
    // A negative number must stop here, since the cast below would turn it into a huge unsigned
    // one.
    if (!s || *s < 0) return std::nullopt;
    return static_cast<std::uint64_t>(*s);
  };
  auto total = number("TotalDataCapacity");
  auto available = number("AmountDataAvailable");
  // The subtraction below is unsigned and would wrap if available exceeded total. Equal values
  // pass and mean zero bytes used.
  if (!total || !available || *total == 0 || *total < *available) return std::nullopt;
  return std::pair(*total - *available, *available);
}

// Trust problems come back as a successful reading with a trust state and detail, while failures
// that say nothing about trust come back as an ErrorBody. The steps depend on their order: the
// facts read before the session are what an untrusted device still yields, and the session start
// needs the pair record.
Result<DeviceReading, ErrorBody> read_device_info(const RealBackend& backend, const usbmux::DeviceRecord& device,
                                                  const std::vector<DeviceInfoPart>& include,
                                                  const wire::CancelToken& token) {
  // The normalized form goes into error bodies. The pair record lookup further down uses the form
  // the device was reported with.
  const std::optional<std::string> udid = device.udid.normalized;
  const usbmux::MuxConfig config = backend.mux_config();

  auto tunnel = usbmux::MuxClient::connect(config, device.device_id.value, lockdown::kLockdownPort, token);
  if (!tunnel) return make_unexpected(lockdown_error_body(lockdown::LockdownError::usbmux(tunnel.error()), udid));
  auto client = lockdown::LockdownClient::query_type(std::move(*tunnel), device.device_id.value, token);
  if (!client) return make_unexpected(lockdown_error_body(std::move(client.error()), udid));

  auto before = client->get_value(std::nullopt, std::nullopt, wire::deadline_after(kValueWait), token);
  if (!before) return make_unexpected(lockdown_error_body(std::move(before.error()), udid));

  DeviceReading reading;
  // May stay empty without failing the reading, as the value can be absent or not a dictionary.
  reading.facts = facts_of(*before, false);

  auto bytes = usbmux::MuxClient::read_pair_record(config, device.udid.as_reported, token);
  if (!bytes) return make_unexpected(mux_error_body(bytes.error(), udid));

  std::optional<lockdown::PairRecord> record;
  // A successful read that holds no bytes means there is no record, which is a trust answer. A
  // failed read returned as an error just above.
  if (!*bytes) {
    reading.trust = TrustState::NotTrusted;
    reading.trust_detail = TrustDetail{TrustReason::NoPairRecord, std::nullopt};
  } else if (auto parsed = lockdown::parse_pair_record(**bytes); !parsed) {
    reading.trust = TrustState::NotTrusted;
    reading.trust_detail = TrustDetail{TrustReason::PairRecordUnusable, std::nullopt};
  } else {
    record = std::move(*parsed);
  }
  // The record's private keys are wiped when it goes, on every path below.
  if (record) {
    auto session = client->start_session(*record, backend.tls(), token);
    if (!session) {
      auto verdict = detail::trust_verdict(session.error());
      // Without a verdict the failure cannot be expressed as trust, so the whole reading fails,
      // and the facts gathered so far are dropped with it.
      if (!verdict) return make_unexpected(lockdown_error_body(std::move(session.error()), udid));
      reading.trust = verdict->trust;
      reading.trust_detail = std::move(verdict->detail);
    } else if (!client->tls()) {
      // Trust is reported only for a device that proved its key in a TLS session.
      reading.trust = TrustState::NotTrusted;
      reading.trust_detail = TrustDetail{TrustReason::HandshakeRejected,
                                         std::string(lockdown::kSessionWithoutTlsText)};
    } else {
      reading.certificate_mismatch = client->certificate_mismatch();
      auto inside = client->get_value(std::nullopt, std::nullopt, wire::deadline_after(kValueWait), token);
      if (!inside) return make_unexpected(lockdown_error_body(std::move(inside.error()), udid));
      // The facts from inside the session replace the earlier ones as a whole. If none can be made
      // from this answer, the earlier ones stay.
      if (auto facts = facts_of(*inside, true)) reading.facts = std::move(facts);

      if (asks_for(include, DeviceInfoPart::Encryption)) {
        auto domain = client->get_value(lockdown::kBackupDomain, std::nullopt, wire::deadline_after(kValueWait), token);
        if (!domain) return make_unexpected(lockdown_error_body(std::move(domain.error()), udid));
        // An absent domain, or one that is not a dictionary, is passed on as a null pointer rather
        // than treated as a failure. A failed read of the domain, unlike one of the disk usage,
        // ends the reading.
        const wire::plist::Dictionary* dict = *domain ? (*domain)->as_dictionary() : nullptr;
        reading.encryption = encryption_from_reading(lockdown::LockdownClient::read_backup_encryption(dict));
      }
      if (asks_for(include, DeviceInfoPart::Storage)) {
        auto usage = client->get_value(kDiskUsageDomain, std::nullopt, wire::deadline_after(kStorageWait), token);
        // Must come before the result is looked at. Errors of this read are otherwise ignored, so
        // a cancelled request would return as a complete reading that merely lacks storage.
        if (token.is_cancelled()) return make_unexpected(error_body(ErrorCode::Cancelled, "cancelled"));
        if (usage && *usage) {
          if (auto pair = storage_from_disk_usage(**usage)) {
            reading.used_storage_bytes = pair->first;
            reading.free_storage_bytes = pair->second;
          }
        }
      }
      // Set after the reads inside the session, so a reading that returned early with an error
      // does not carry this state.
      reading.trust = TrustState::Trusted;
      reading.trust_detail.reset();
    }
  }
  // Drops the key material before the session is closed, so it is not held while that call runs.
  // The untrusted paths come through here as well, and the result of stopping is ignored because
  // the reading is already complete.
  record.reset();
  (void)std::move(*client).stop_session();
  return reading;
}

}  // namespace lk::sidecar
