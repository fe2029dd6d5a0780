/*
 * Gives a backup run its place in the device registry and takes it back. A run is either admitted,
 * with an object that owns its registration, or refused with the run id the registry answered.
 */
#include "lk/sidecar/admission.hpp"

#include "lk/base/log.hpp"

namespace lk::sidecar {

void RunAdmission::release() noexcept {
  if (!registry_) return;
  // The pointer leaves the member before the call, so a second release finds it null and does
  // nothing.
  std::shared_ptr<DeviceRegistry> registry = std::move(registry_);
  registry_.reset();
  try {
    registry->release_run(run_id_);
  } catch (...) {
    LK_ERROR("lk_sidecar::registry", "releasing a run's admission failed", {"run_id", run_id_});
  }
}

Result<RunAdmission, ErrorBody> admit_run(const std::shared_ptr<DeviceRegistry>& registry,
                                          ActiveRun run) {
  // Both are copied out before `run` is moved into the registry.
  std::string run_id = run.run_id, udid = run.udid;
  if (auto refused = registry->try_register_run(std::move(run)); !refused)
    return make_unexpected(error_body(ErrorCode::BusyBackupRunning, "a backup is already running",
                                      base::Json{{"udid", udid}, {"runId", refused.error()}}));
  // A watch that cannot start is logged there; the run is admitted all the same.
  registry->start_device_watch();
  return RunAdmission(registry, std::move(run_id), std::move(udid));
}

}  // namespace lk::sidecar
