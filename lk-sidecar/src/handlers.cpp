// The method handlers that run on a request's own thread. Turning encryption off and the
// backup methods answer "internal" until the engine is joined in.
#include <thread>

#include "lk/base/log.hpp"
#include "lk/sidecar/dispatch.hpp"
#include "lk/sidecar/results.hpp"

namespace lk::sidecar {

namespace {

constexpr std::string_view kTarget = "lk_sidecar::dispatch";

// What a usbmuxd probe may take: until 100 ms before the request's deadline, so that the
// handler answers before the watchdog does.
wire::Deadline probe_deadline(const DeadlineInfo& d) {
  if (!d.at) return wire::Deadline::none();
  auto now = base::MonoClock::now();
  auto at = *d.at - std::chrono::milliseconds(100);
  return wire::Deadline::at_instant(std::max(now, at));
}

std::uint64_t timeout_ms(const DeadlineInfo& d) { return whole_millis(d.timeout.value_or(std::chrono::nanoseconds(0))); }

ErrorBody cancelled() { return error_body(ErrorCode::Cancelled, "cancelled"); }

bool names(const std::vector<DeviceInfoPart>& include, DeviceInfoPart part) {
  return std::find(include.begin(), include.end(), part) != include.end();
}

HandlerResult service_status(Shared& shared, const wire::CancelToken& token, const DeadlineInfo& d) {
  ServiceStatus status = shared.registry->backend().read_buid(probe_deadline(d), token);
  if (d.passed->load()) return timed_out_status(status.endpoint, timeout_ms(d));
  if (token.is_cancelled()) return cancelled();
  return service_status_result(status);
}

HandlerResult devices_list(Shared& shared, const DevicesParams& p, const wire::CancelToken& token,
                           const DeadlineInfo& d) {
  DeviceRegistry& registry = *shared.registry;
  const wire::Deadline probe = probe_deadline(d);
  std::vector<usbmux::DeviceRecord> records;
  std::optional<ServiceProblem> problem;
  if (auto known = registry.known_snapshot()) {
    records = std::move(*known);
  } else if (auto listed = registry.backend().list_devices(probe, token)) {
    records = std::move(*listed);
  } else {
    problem = std::move(listed.error());
  }
  DeviceList list;
  for (const auto& r : records) {
    if (r.connection.kind == usbmux::ConnectionType::Kind::Network && !p.include_network) continue;
    list.devices.push_back(registry.device_view(r));
  }
  list.problem = std::move(problem);
  if (d.passed->load()) return timed_out_devices(timeout_ms(d));
  if (token.is_cancelled()) return cancelled();
  return devices_list_result(list);
}

HandlerResult devices_watch(Shared& shared, const DevicesParams& p, const Ticket& ticket,
                            const wire::CancelToken& token) {
  bool up = shared.registry->watch_for_host(p.include_network, ticket.id, token);
  return base::Json{{"service", up ? "up" : "down"}};
}

Encryption unknown_encryption() { return Encryption{}; }

// Files the reading and announces a change of trust.
void record(Shared& shared, const std::string& udid, const DeviceReading& reading, bool with_facts,
            bool with_encryption) {
  std::optional<Encryption> encryption;
  if (with_encryption && reading.trust == TrustState::Trusted) encryption = reading.encryption;
  bool changed = shared.registry->record_reading(udid, with_facts ? reading.facts : std::nullopt, reading.trust,
                                                 reading.trust_detail, std::move(encryption));
  if (changed) emit_trust_changed(shared.sink, udid, reading.trust, reading.trust_detail);
}

HandlerResult device_info(Shared& shared, const DeviceInfoParams& p, const wire::CancelToken& token) {
  DeviceRegistry& registry = *shared.registry;
  const std::vector<DeviceInfoPart> include =
      p.include.value_or(std::vector{DeviceInfoPart::Facts, DeviceInfoPart::Trust, DeviceInfoPart::Encryption});
  const bool want_facts = names(include, DeviceInfoPart::Facts);
  const bool want_encryption = names(include, DeviceInfoPart::Encryption);

  if (registry.active_run_matches(p.udid) && !p.force) {
    auto cached = registry.cached_reading(p.udid);
    DeviceInfoAnswer a;
    a.udid = p.udid;
    if (want_facts) a.facts = std::move(cached.facts);
    a.trust = cached.trust.value_or(TrustState::Unknown);
    a.trust_detail = std::move(cached.trust_detail);
    if (want_encryption) a.encryption = cached.encryption ? std::move(*cached.encryption) : unknown_encryption();
    a.stale = true;
    return device_info_result(a);
  }

  auto device = registry.resolve_device(p.udid, token);
  if (!device) return std::move(device.error());
  Result<DeviceReading, ErrorBody> reading = make_unexpected(cancelled());
  {
    auto guard = registry.lock_device(p.udid, token);
    if (!guard) return cancelled();
    reading = registry.backend().device_info(*device, include, token);
  }
  if (!reading) return std::move(reading.error());
  if (token.is_cancelled()) return cancelled();

  record(shared, p.udid, *reading, true, want_encryption);
  if (reading->certificate_mismatch)
    LK_WARN(kTarget, "the device's TLS certificate differs from the pair record (DD-9)", {"udid", p.udid});

  DeviceInfoAnswer a;
  a.udid = p.udid;
  if (want_facts) a.facts = reading->facts;
  a.trust = reading->trust;
  a.trust_detail = reading->trust_detail;
  if (want_encryption) a.encryption = reading->encryption;
  if (reading->trust == TrustState::Trusted && names(include, DeviceInfoPart::Storage)) {
    a.used_storage_bytes = reading->used_storage_bytes;
    a.free_storage_bytes = reading->free_storage_bytes;
  }
  a.certificate_mismatch = reading->certificate_mismatch;
  return device_info_result(a);
}

HandlerResult device_encryption(Shared& shared, const DeviceEncryptionParams& p, const wire::CancelToken& token) {
  DeviceRegistry& registry = *shared.registry;
  if (registry.active_run_matches(p.udid) && !p.force) {
    auto cached = registry.cached_reading(p.udid);
    return encryption_result(cached.encryption ? *cached.encryption : unknown_encryption(), true);
  }
  auto device = registry.resolve_device(p.udid, token);
  if (!device) return std::move(device.error());
  Result<DeviceReading, ErrorBody> reading = make_unexpected(cancelled());
  {
    auto guard = registry.lock_device(p.udid, token);
    if (!guard) return cancelled();
    reading = registry.backend().device_info(*device, {DeviceInfoPart::Trust, DeviceInfoPart::Encryption}, token);
  }
  if (!reading) return std::move(reading.error());
  if (token.is_cancelled()) return cancelled();

  record(shared, p.udid, *reading, false, true);
  if (reading->trust == TrustState::NotTrusted) {
    base::Json detail{{"udid", p.udid}};
    if (reading->trust_detail) detail["reason"] = trust_reason_word(reading->trust_detail->reason);
    return error_body(ErrorCode::DeviceNotTrusted, "the device does not trust this computer", std::move(detail));
  }
  return encryption_result(reading->encryption ? *reading->encryption : unknown_encryption(), false);
}

HandlerResult disk_space(Shared& shared, const DiskSpaceParams& p) {
  auto r = shared.registry->backend().disk_space(p.path);
  if (!r) return r.error();
  return base::Json{{"freeBytes", r->free_bytes}, {"totalBytes", r->total_bytes}};
}

HandlerResult discard(Shared& shared, const BackupDiscardParams& p, const wire::CancelToken& token) {
  auto r = shared.registry->backend().discard_run(p, token);
  if (!r) return r.error();
  return base::Json{{"removedBytes", *r}};
}

constexpr auto kBackupHoldStep = std::chrono::milliseconds(200);

// Tells the host that the device waits for its user, then holds the flow while this device
// is being backed up; true when the request was cancelled during the hold.
PairWaitCallback pair_waiting_callback(Shared& shared, RequestId id, std::string udid, wire::CancelToken token) {
  return [&shared, id = std::move(id), udid = std::move(udid), token = std::move(token)](const PairWaitInfo& info) {
    const PairWaitReason reason = info.reason == pairing::PairWaitReason::DialogPending
                                      ? PairWaitReason::DialogPending
                                      : PairWaitReason::PasscodeRequired;
    shared.sink.push(Outgoing::event(Event(PairWaiting{udid, reason, info.attempt, pairing::whole_millis(info.elapsed)}),
                                     std::nullopt, id));
    while (shared.registry->active_run_matches(udid)) {
      if (token.is_cancelled()) return true;
      std::this_thread::sleep_for(kBackupHoldStep);
    }
    return false;
  };
}

std::string_view outcome_word(pairing::PairingOutcome::Kind kind) {
  using K = pairing::PairingOutcome::Kind;
  switch (kind) {
    case K::Paired:
      return "paired";
    case K::AlreadyPaired:
      return "already_paired";
    case K::DialogPending:
      return "dialog_pending";
    case K::PasscodeRequired:
      return "passcode_required";
    case K::Denied:
      return "denied";
    case K::TimedOut:
      return "timed_out";
    case K::DeviceGone:
      return "device_gone";
    case K::Failed:
      return "failed";
  }
  return "failed";
}

base::Json outcome_lockdown_error(const pairing::PairingOutcome& outcome) {
  using K = pairing::PairingOutcome::Kind;
  switch (outcome.kind()) {
    case K::DialogPending:
      return "PairingDialogResponsePending";
    case K::PasscodeRequired:
      return "PasswordProtected";
    case K::Denied:
      return "UserDeniedPairing";
    case K::Failed:
      if (outcome.failure()->lockdown_error) return *outcome.failure()->lockdown_error;
      return nullptr;
    default:
      return nullptr;
  }
}

HandlerResult device_pair(Shared& shared, const DevicePairParams& p, const Ticket& ticket,
                          const wire::CancelToken& token) {
  DeviceRegistry& registry = *shared.registry;
  auto device = registry.resolve_device(p.udid, token);
  if (!device) return std::move(device.error());
  std::optional<WaitPolicy> wait;
  if (p.wait_for_user) wait = WaitPolicy{p.wait_for_user->retry_every(), p.wait_for_user->max_wait()};

  Result<PairResult, ErrorBody> paired = make_unexpected(cancelled());
  {
    auto guard = registry.lock_device(p.udid, token);
    if (!guard) return cancelled();
    paired = registry.backend().pair_device(*device, wait, p.host_name, token,
                                            pair_waiting_callback(shared, ticket.id, p.udid, token));
  }
  if (!paired) return std::move(paired.error());

  using K = pairing::PairingOutcome::Kind;
  const K kind = paired->outcome.kind();
  const bool trusted = kind == K::Paired || kind == K::AlreadyPaired;
  // A pairing that succeeded is kept and told even when the request was cancelled meanwhile.
  if (token.is_cancelled() && !trusted) return cancelled();
  if (trusted) {
    bool changed = registry.record_reading(p.udid, std::nullopt, TrustState::Trusted, std::nullopt, std::nullopt);
    if (kind == K::Paired || changed) emit_trust_changed(shared.sink, p.udid, TrustState::Trusted, std::nullopt);
  }
  return base::Json{{"outcome", outcome_word(kind)},
                    {"lockdownError", outcome_lockdown_error(paired->outcome)},
                    {"attempts", paired->attempts},
                    {"elapsedMs", pairing::whole_millis(paired->elapsed)}};
}

// Holds the device's lock for the exchange; a cancelled wait answers "cancelled".
HandlerResult device_exchange(Shared& shared, std::string_view udid, std::string_view method,
                              const wire::CancelToken& token) {
  auto guard = shared.registry->lock_device(udid, token);
  if (!guard) return cancelled();
  return not_available(method);
}

}  // namespace

HandlerResult handle_request(Shared& shared, MethodCall& call, const Ticket& ticket, const wire::CancelToken& token,
                             const DeadlineInfo& deadline) {
  switch (call.method()) {
    case Method::ServiceStatus:
      return service_status(shared, token, deadline);
    case Method::DevicesList:
      return devices_list(shared, call.get<Method::DevicesList>(), token, deadline);
    case Method::DevicesWatch:
      return devices_watch(shared, call.get<Method::DevicesWatch>(), ticket, token);
    case Method::DeviceInfo:
      return device_info(shared, call.get<Method::DeviceInfo>(), token);
    case Method::DeviceEncryption:
      return device_encryption(shared, call.get<Method::DeviceEncryption>(), token);
    case Method::DiskSpace:
      return disk_space(shared, call.get<Method::DiskSpace>());
    case Method::BackupDiscard:
      return discard(shared, call.get<Method::BackupDiscard>(), token);
    case Method::DevicePair:
      return device_pair(shared, call.get<Method::DevicePair>(), ticket, token);
    case Method::DeviceDisableEncryption: {
      auto& p = call.get<Method::DeviceDisableEncryption>();
      std::string udid = p.udid;
      drop_disable_encryption_params(std::move(p));
      return device_exchange(shared, udid, "device.disable_encryption", token);
    }
    case Method::Hello:
    case Method::Ping:
    case Method::Cancel:
    case Method::Shutdown:
    case Method::LogConfigure:
    case Method::DevicesUnwatch:
    case Method::BackupCancel:
      return error_body(ErrorCode::Internal, "misrouted request");
    default:
      return not_available(method_name(call.method()));
  }
}

}  // namespace lk::sidecar
