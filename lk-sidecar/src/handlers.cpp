// Picks the handler of a request that runs on its own thread. Every method is named, so a
// new one that is not handled is a compile error.
#include "handlers_internal.hpp"

namespace lk::sidecar {

// The switch runs on the request's thread and passes the chosen handler's result straight back. An
// empty result is valid: backup_start returns std::nullopt after it has sent its answer or its
// final event through the ticket. Each case must call get with the same method as its label.
HandlerResult handle_request(Shared& shared, MethodCall& call, const Ticket& ticket,
                             const wire::CancelToken& token, const DeadlineInfo& deadline) {
  switch (call.method()) {
    case Method::ServiceStatus:
      return handlers::service_status(shared, token, deadline);
    case Method::DevicesList:
      return handlers::devices_list(shared, call.get<Method::DevicesList>(), token, deadline);
    case Method::DevicesWatch:
      return handlers::devices_watch(shared, call.get<Method::DevicesWatch>(), ticket, token);
    case Method::DeviceInfo:
      return handlers::device_info(shared, call.get<Method::DeviceInfo>(), token);
    case Method::DeviceEncryption:
      return handlers::device_encryption(shared, call.get<Method::DeviceEncryption>(), token);
    case Method::DiskSpace:
      return handlers::disk_space(shared, call.get<Method::DiskSpace>());
    case Method::DevicePair:
      return handlers::device_pair(shared, call.get<Method::DevicePair>(), ticket, token);
    case Method::DeviceDisableEncryption:
      // The handler takes an rvalue reference, so it works on the parameters held in the call and
      // no second copy of the password is made here. The call's parameters must not be read
      // afterwards.
      return handlers::disable_encryption(
          shared, std::move(call.get<Method::DeviceDisableEncryption>()), ticket, token);
    case Method::BackupPlan:
      return handlers::backup_plan(shared, call.get<Method::BackupPlan>(), token);
    case Method::BackupStart:
      return handlers::backup_start(shared, call.get<Method::BackupStart>(), ticket, token);
    case Method::BackupDiscard:
      return handlers::backup_discard(shared, call.get<Method::BackupDiscard>(), token);
    // These methods have no handler here. They are listed without a default label, and each ends
    // in the Internal error below.
    case Method::Hello:
    case Method::Ping:
    case Method::Cancel:
    case Method::Shutdown:
    case Method::LogConfigure:
    case Method::DevicesUnwatch:
    case Method::BackupCancel:
      break;
  }
  return error_body(ErrorCode::Internal, "misrouted request");
}

}  // namespace lk::sidecar
