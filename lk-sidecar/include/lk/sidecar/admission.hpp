// One backup at a time: admitting a run registers it with the device registry (the active
// run, the device's cache entry, the device watch's record, which lets a detach cancel it)
// and keeps the device watch running until the admission is released.
#pragma once

#include <memory>
#include <string>

#include "lk/base/result.hpp"
#include "lk/sidecar/errors.hpp"
#include "lk/sidecar/registry.hpp"

namespace lk::sidecar {

// Held by an admitted run; released exactly once, on every way out (a throw included).
class RunAdmission {
 public:
  RunAdmission(std::shared_ptr<DeviceRegistry> registry, std::string run_id, std::string udid)
      : registry_(std::move(registry)), run_id_(std::move(run_id)), udid_(std::move(udid)) {}
  RunAdmission(RunAdmission&& other) noexcept
      : registry_(std::move(other.registry_)),
        run_id_(std::move(other.run_id_)),
        udid_(std::move(other.udid_)) {}
  RunAdmission& operator=(RunAdmission&&) = delete;
  RunAdmission(const RunAdmission&) = delete;
  ~RunAdmission() { release(); }

  // Undoes the registrations and lets the device watch stop when nothing else needs it.
  void release() noexcept;
  [[nodiscard]] const std::string& udid() const { return udid_; }

 private:
  std::shared_ptr<DeviceRegistry> registry_;  // null once released
  std::string run_id_;
  std::string udid_;
};

// busy.backup_running "a backup is already running" with {"udid", "runId" of the registered
// run} when one is registered; nothing is touched then.
[[nodiscard]] Result<RunAdmission, ErrorBody> admit_run(
    const std::shared_ptr<DeviceRegistry>& registry, ActiveRun run);

}  // namespace lk::sidecar
