// The method handlers that run on a request's own thread. The service, device, backup and
// pairing handlers that need the usbmux, lockdown and engine layers answer "internal" here
// until those layers are joined in.
#include "lk/base/log.hpp"
#include "lk/sidecar/dispatch.hpp"

namespace lk::sidecar {

base::Json service_status_json(const ServiceStatus& s);
base::Json timed_out_status(const std::string& endpoint, std::chrono::nanoseconds timeout);

namespace {

// What a usbmuxd probe may take: until 100 ms before the request's deadline, so that the
// handler answers before the watchdog does.
wire::Deadline probe_deadline(const DeadlineInfo& d) {
  if (!d.at) return wire::Deadline::none();
  auto now = base::MonoClock::now();
  auto at = *d.at - std::chrono::milliseconds(100);
  return wire::Deadline::at_instant(std::max(now, at));
}

HandlerResult service_status(Shared& shared, const wire::CancelToken& token, const DeadlineInfo& d) {
  ServiceStatus status = shared.registry->backend().read_buid(probe_deadline(d), token);
  if (d.passed->load()) return timed_out_status(status.endpoint, d.timeout.value_or(std::chrono::nanoseconds(0)));
  return service_status_json(status);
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

// Holds the device's lock for the exchange; a cancelled wait answers "cancelled".
HandlerResult device_exchange(Shared& shared, std::string_view udid, std::string_view method,
                              const wire::CancelToken& token) {
  auto guard = shared.registry->lock_device(udid, token);
  if (!guard) return error_body(ErrorCode::Cancelled, "cancelled");
  return not_available(method);
}

}  // namespace

HandlerResult handle_request(Shared& shared, MethodCall& call, const Ticket&, const wire::CancelToken& token,
                             const DeadlineInfo& deadline) {
  switch (call.method()) {
    case Method::ServiceStatus:
      return service_status(shared, token, deadline);
    case Method::DiskSpace:
      return disk_space(shared, call.get<Method::DiskSpace>());
    case Method::BackupDiscard:
      return discard(shared, call.get<Method::BackupDiscard>(), token);
    case Method::DeviceInfo:
      return device_exchange(shared, call.get<Method::DeviceInfo>().udid, "device.info", token);
    case Method::DeviceEncryption:
      return device_exchange(shared, call.get<Method::DeviceEncryption>().udid, "device.encryption", token);
    case Method::DevicePair:
      return device_exchange(shared, call.get<Method::DevicePair>().udid, "device.pair", token);
    case Method::DeviceDisableEncryption: {
      auto& p = call.get<Method::DeviceDisableEncryption>();
      std::string udid = p.udid;
      drop_disable_encryption_params(std::move(p));
      return device_exchange(shared, udid, "device.disable_encryption", token);
    }
    default:
      return not_available(method_name(call.method()));
  }
}

}  // namespace lk::sidecar
