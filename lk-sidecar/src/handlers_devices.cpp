// The handlers of "service.status", the device list and watch, device readings and
// "disk.space".
#include <algorithm>

#include "handlers_internal.hpp"
#include "lk/base/log.hpp"
#include "lk/sidecar/results.hpp"

namespace lk::sidecar::handlers {

namespace {

constexpr std::string_view kTarget = "lk_sidecar::dispatch";

// What a usbmuxd probe may take: until 100 ms before the request's deadline, so that the
// handler answers before the watchdog does.
wire::Deadline probe_deadline(const DeadlineInfo& d) {
  // A request without a deadline gets a probe without a time limit; only the token can then end it
  // early.
  if (!d.at) return wire::Deadline::none();
  auto now = base::MonoClock::now();
  auto at = *d.at - std::chrono::milliseconds(100);
  // The limit never lies in the past. With 5000 ms left the probe gets 4900 ms; with 60 ms left
  // the subtraction gives 40 ms ago, so the present moment is used and the probe has no time to
  // wait.
  return wire::Deadline::at_instant(std::max(now, at));
}

// Gives the figure quoted in timeout answers; a request without a timeout yields 0.
std::uint64_t timeout_ms(const DeadlineInfo& d) {
  return whole_millis(d.timeout.value_or(std::chrono::nanoseconds(0)));
}

bool names(const std::vector<DeviceInfoPart>& include, DeviceInfoPart part) {
  return std::find(include.begin(), include.end(), part) != include.end();
}

Encryption unknown_encryption() { return Encryption{}; }

// Files the reading and announces a change of trust.
void record(Shared& shared, const std::string& udid, const DeviceReading& reading, bool with_facts,
            bool with_encryption) {
  // Encryption is filed only from a trusted reading. In other trust states the registry gets
  // std::nullopt, even if the caller asked for encryption.
  std::optional<Encryption> encryption;
  if (with_encryption && reading.trust == TrustState::Trusted) encryption = reading.encryption;
  bool changed =
      shared.registry->record_reading(udid, with_facts ? reading.facts : std::nullopt,
                                      reading.trust, reading.trust_detail, std::move(encryption));
  // The registry compares and stores in one call, and its return value decides whether the host
  // gets an event.
  if (changed) emit_trust_changed(shared.sink, udid, reading.trust, reading.trust_detail);
}

}  // namespace

HandlerResult service_status(Shared& shared, const wire::CancelToken& token,
                             const DeadlineInfo& d) {
  // A probe that finds another's exchange in flight waits for its result, not a connection of its
  // own: a polling host costs usbmuxd one connection at a time.
  const Backend& backend = shared.registry->backend();
  // The same limit bounds both the backend's read and the wait for a read that another request
  // started.
  const wire::Deadline probe = probe_deadline(d);
  auto status = shared.status_flight.run([&] { return backend.read_buid(probe, token); }, token,
                                         d.registered, probe.at);
  // The passed flag decides between the two answers: a cancelled token counts as a cancellation
  // only while the deadline has not passed. Otherwise the host is told of a timeout.
  if (token.is_cancelled() && !d.passed->load()) return cancelled();
  // A status that arrives after the deadline is still answered as a timeout, but its endpoint is
  // used in that answer. Without a status the endpoint comes from the backend.
  if (!status || d.passed->load())
    return timed_out_status(status ? status->endpoint : backend.usbmuxd_endpoint(), timeout_ms(d));
  return service_status_result(*status);
}

HandlerResult devices_list(Shared& shared, const DevicesParams& p, const wire::CancelToken& token,
                           const DeadlineInfo& d) {
  DeviceRegistry& registry = *shared.registry;
  const wire::Deadline probe = probe_deadline(d);
  std::vector<usbmux::DeviceRecord> records;
  std::optional<ServiceProblem> problem;
  // When the registry already holds a list, no exchange with the backend is needed and no problem
  // is reported.
  if (auto known = registry.known_snapshot()) {
    records = std::move(*known);
  } else {
    auto listed =
        shared.list_flight.run([&] { return registry.backend().list_devices(probe, token); }, token,
                               d.registered, probe.at);
    if (!listed || d.passed->load()) return timed_out_devices(timeout_ms(d));
    // The result has two layers: the outer one is empty when the flight gave nothing, the inner
    // one holds the backend's own error. Such an error does not fail the request; the host gets an
    // empty device list with the problem attached.
    if (*listed)
      records = std::move(**listed);
    else
      problem = std::move(listed->error());
  }
  DeviceList list;
  for (const auto& r : records) {
    // The filter is applied here and not in the shared listing, because requests with different
    // choices may share one result. Of three records, one of them over the network, a request
    // without include_network gets two.
    if (r.connection.kind == usbmux::ConnectionType::Kind::Network && !p.include_network) continue;
    list.devices.push_back(registry.device_view(r));
  }
  list.problem = std::move(problem);
  // Checked again because the deadline may pass while the views are built. It comes before the
  // token check, so a request that is both late and cancelled is answered as a timeout.
  if (d.passed->load()) return timed_out_devices(timeout_ms(d));
  if (token.is_cancelled()) return cancelled();
  return devices_list_result(list);
}

HandlerResult devices_watch(Shared& shared, const DevicesParams& p, const Ticket& ticket,
                            const wire::CancelToken& token) {
  // The ticket's id ties the watch to this request. The answer only tells whether the service is
  // up.
  bool up = shared.registry->watch_for_host(p.include_network, ticket.id, token);
  return base::Json{{"service", up ? "up" : "down"}};
}

HandlerResult device_info(Shared& shared, const DeviceInfoParams& p,
                          const wire::CancelToken& token) {
  DeviceRegistry& registry = *shared.registry;
  // Storage is not in the default and must be asked for by name. Only an absent list is replaced:
  // an empty one stays empty, and the answer then carries trust but neither facts nor encryption.
  const std::vector<DeviceInfoPart> include = p.include.value_or(
      std::vector{DeviceInfoPart::Facts, DeviceInfoPart::Trust, DeviceInfoPart::Encryption});
  const bool want_facts = names(include, DeviceInfoPart::Facts);
  const bool want_encryption = names(include, DeviceInfoPart::Encryption);

  // While a backup of this device runs, the answer comes from the last filed reading, without
  // resolving, locking or contacting the device. It is marked stale, and whatever was never read
  // is given as unknown. The force flag skips this path.
  if (registry.active_run_matches(p.udid) && !p.force) {
    auto cached = registry.cached_reading(p.udid);
    DeviceInfoAnswer a;
    a.udid = p.udid;
    if (want_facts) a.facts = std::move(cached.facts);
    a.trust = cached.trust.value_or(TrustState::Unknown);
    a.trust_detail = std::move(cached.trust_detail);
    if (want_encryption)
      a.encryption = cached.encryption ? std::move(*cached.encryption) : unknown_encryption();
    a.stale = true;
    return device_info_result(a);
  }

  auto device = registry.resolve_device(p.udid, token);
  if (!device) return std::move(device.error());
  // The starting value is only a placeholder, so that the reading can outlive the block that holds
  // the lock.
  Result<DeviceReading, ErrorBody> reading = make_unexpected(cancelled());
  {
    // The guard covers just the exchange with the device. It is released at the end of the block,
    // before the reading is filed and a trust event is sent.
    auto guard = registry.lock_device(p.udid, token);
    if (!guard) return cancelled();
    reading = registry.backend().device_info(*device, include, token);
  }
  if (!reading) return std::move(reading.error());
  // This must stay ahead of record: a reading finished after a cancellation is dropped, so it
  // neither changes the registry nor raises an event.
  if (token.is_cancelled()) return cancelled();

  // Facts are filed whether or not the host asked for them, while encryption is filed only when it
  // was asked for.
  record(shared, p.udid, *reading, true, want_encryption);
  if (reading->certificate_mismatch)
    LK_WARN(kTarget, "the device's TLS certificate differs from the pair record (DD-9)",
            {"udid", p.udid});

  DeviceInfoAnswer a;
  a.udid = p.udid;
  if (want_facts) a.facts = reading->facts;
  a.trust = reading->trust;
  a.trust_detail = reading->trust_detail;
  if (want_encryption) a.encryption = reading->encryption;
  // Storage figures are given only for a trusted device; otherwise both fields stay unset.
  if (reading->trust == TrustState::Trusted && names(include, DeviceInfoPart::Storage)) {
    a.used_storage_bytes = reading->used_storage_bytes;
    a.free_storage_bytes = reading->free_storage_bytes;
  }
  a.certificate_mismatch = reading->certificate_mismatch;
  return device_info_result(a);
}

HandlerResult device_encryption(Shared& shared, const DeviceEncryptionParams& p,
                                const wire::CancelToken& token) {
  DeviceRegistry& registry = *shared.registry;
  // Follows the same rule as device_info during a run: the cached value is returned with the stale
  // flag set to true.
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
    // Facts are not requested here, which is why record is told below to file none.
    reading = registry.backend().device_info(
        *device, {DeviceInfoPart::Trust, DeviceInfoPart::Encryption}, token);
  }
  if (!reading) return std::move(reading.error());
  if (token.is_cancelled()) return cancelled();

  record(shared, p.udid, *reading, false, true);
  // The reading is already filed at this point, so a change of trust is announced even though the
  // request ends in an error. Only NotTrusted is refused; other states go on, with unknown
  // encryption if none was read.
  if (reading->trust == TrustState::NotTrusted) {
    base::Json detail{{"udid", p.udid}};
    if (reading->trust_detail) detail["reason"] = trust_reason_word(reading->trust_detail->reason);
    return error_body(ErrorCode::DeviceNotTrusted, "the device does not trust this computer",
                      std::move(detail));
  }
  return encryption_result(reading->encryption ? *reading->encryption : unknown_encryption(),
                           false);
}

HandlerResult disk_space(Shared& shared, const DiskSpaceParams& p) {
  // No token or deadline is passed on, so a cancellation does not interrupt this query.
  auto r = shared.registry->backend().disk_space(p.path);
  if (!r) return r.error();
  return base::Json{{"freeBytes", r->free_bytes}, {"totalBytes", r->total_bytes}};
}

}  // namespace lk::sidecar::handlers
