// The method handlers that run on a request's own thread, by area; `handle_request` picks
// one per method.
#pragma once

#include "lk/sidecar/dispatch.hpp"

namespace lk::sidecar::handlers {

[[nodiscard]] inline ErrorBody cancelled() { return error_body(ErrorCode::Cancelled, "cancelled"); }

// Service and devices.
HandlerResult service_status(Shared& shared, const wire::CancelToken& token, const DeadlineInfo& d);
HandlerResult devices_list(Shared& shared, const DevicesParams& p, const wire::CancelToken& token,
                           const DeadlineInfo& d);
HandlerResult devices_watch(Shared& shared, const DevicesParams& p, const Ticket& ticket,
                            const wire::CancelToken& token);
HandlerResult device_info(Shared& shared, const DeviceInfoParams& p,
                          const wire::CancelToken& token);
HandlerResult device_encryption(Shared& shared, const DeviceEncryptionParams& p,
                                const wire::CancelToken& token);
HandlerResult disk_space(Shared& shared, const DiskSpaceParams& p);

// Pairing and encryption.
HandlerResult device_pair(Shared& shared, const DevicePairParams& p, const Ticket& ticket,
                          const wire::CancelToken& token);
// Takes the password over: it is wiped on every path.
HandlerResult disable_encryption(Shared& shared, DisableEncryptionParams&& p, const Ticket& ticket,
                                 const wire::CancelToken& token);

// Backups.
HandlerResult backup_plan(Shared& shared, const BackupPlanParams& p,
                          const wire::CancelToken& token);
HandlerResult backup_start(Shared& shared, const BackupStartParams& p, const Ticket& ticket,
                           const wire::CancelToken& token);
HandlerResult backup_discard(Shared& shared, const BackupDiscardParams& p,
                             const wire::CancelToken& token);

}  // namespace lk::sidecar::handlers
