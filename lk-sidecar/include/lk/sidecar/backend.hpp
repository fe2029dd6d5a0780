// The backend: the one way the request handlers reach usbmuxd, devices, the store and the
// backup engine. RealBackend joins them to the lower components. Every operation may run on
// any thread at the same time as any other; only the usbmuxd endpoint ever changes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lk/backup/encryption/turn_off.hpp"
#include "lk/backup/engine/ports.hpp"
#include "lk/backup/engine/records.hpp"
#include "lk/base/channel.hpp"
#include "lk/base/describe.hpp"
#include "lk/base/json.hpp"
#include "lk/base/result.hpp"
#include "lk/base/secret.hpp"
#include "lk/base/sync.hpp"
#include "lk/base/time.hpp"
#include "lk/lockdown/facts.hpp"
#include "lk/lockdown/tls_connector.hpp"
#include "lk/pairing/flow.hpp"
#include "lk/sidecar/errors.hpp"
#include "lk/sidecar/events.hpp"
#include "lk/sidecar/mount_points.hpp"
#include "lk/sidecar/params.hpp"
#include "lk/sidecar/plan.hpp"
#include "lk/sidecar/watched_attempt.hpp"
#include "lk/store/base_cache.hpp"
#include "lk/store/fs.hpp"
#include "lk/store/snapshot/planner.hpp"
#include "lk/usbmux/config.hpp"
#include "lk/usbmux/device.hpp"
#include "lk/usbmux/watcher.hpp"
#include "lk/wire/cancel.hpp"
#include "lk/wire/deadline.hpp"

namespace lk::sidecar {

// What a usbmuxd probe found. A failure to reach usbmuxd is not an error of the probe.
struct ServiceStatus {
  bool reachable = false;
  std::optional<std::uint64_t> latency_ms;  // only when reachable
  std::string endpoint;
  std::optional<ServiceProblem> problem;  // only when not reachable

  base::FmtResult describe(base::Formatter& f) const;
};

using EncryptionState = lockdown::EncryptionState;
using EncryptionSource = lockdown::EncryptionSource;
[[nodiscard]] std::string_view wire_word(EncryptionState v);
[[nodiscard]] std::string_view wire_word(EncryptionSource v);

// A device's backup encryption as last read; `raw` is the backup domain as JSON.
struct Encryption {
  EncryptionState state = EncryptionState::Unknown;
  std::optional<EncryptionSource> source;
  std::optional<bool> required_by_policy;
  std::optional<base::Json> raw;
  base::FmtResult describe(base::Formatter& f) const;
};

// What one reading of a device found. Trouble that says something about trust is a trust
// verdict here, not an error.
struct DeviceReading {
  std::optional<std::uint64_t> used_storage_bytes;
  std::optional<std::uint64_t> free_storage_bytes;  // present exactly when used is
  std::optional<DeviceFacts> facts;
  std::optional<TrustDetail> trust_detail;  // absent when trusted
  std::optional<Encryption> encryption;     // only when asked for and a session started
  bool certificate_mismatch = false;
  TrustState trust = TrustState::Unknown;

  base::FmtResult describe(base::Formatter& f) const;
};

// The pairing flow's own types, as the handler of "device.pair" meets them.
using pairing::PairResult;
using pairing::PairWaitCallback;
using pairing::PairWaitInfo;
using pairing::WaitPolicy;

// What turning encryption off found: already off before anything was sent, and the
// encryption of a final reading when it has one.
struct DisableResult {
  bool already_off = false;
  std::optional<Encryption> encryption;
  base::FmtResult describe(base::Formatter& f) const;
};

// Called when the device asks its user to confirm turning encryption off.
using ConfirmCallback = std::function<void()>;

// A checked "backup.start" request as the engine runs it: the params with the progress
// interval raised to its floor, and the newest complete snapshot's time parsed.
struct StartRequest {
  backup::BackupStartParams params;
  std::optional<base::SystemTime> newest_complete_at;
  base::FmtResult describe(base::Formatter& f) const;
};

struct DiskSpace {
  std::uint64_t free_bytes = 0;
  std::uint64_t total_bytes = 0;

  base::FmtResult describe(base::Formatter& f) const;
};

// The handle of a running usbmuxd device watcher. Dropping it without close stops the
// watcher the same way.
class WatchControl {
 public:
  virtual ~WatchControl() = default;
  virtual base::FmtResult describe(base::Formatter& f) const = 0;
  // Stops the watcher and waits for its thread to end.
  virtual void close() = 0;
};

// A started watcher and the end of its event channel, which reports Closed once the
// watcher's thread has ended.
struct WatchStart {
  std::unique_ptr<WatchControl> control;
  base::Receiver<usbmux::WatchEvent> events;
};

// The thirteen operations, in this order.
class Backend {
 public:
  virtual ~Backend() = default;

  virtual base::FmtResult describe(base::Formatter& f) const = 0;
  // On failure the parse error's text; nothing changes then.
  [[nodiscard]] virtual Result<void, std::string> set_usbmuxd_endpoint(std::string_view text) = 0;
  [[nodiscard]] virtual std::string usbmuxd_endpoint() const = 0;
  [[nodiscard]] virtual ServiceStatus read_buid(const wire::Deadline& deadline,
                                                const wire::CancelToken& token) const = 0;
  // In usbmuxd's order.
  [[nodiscard]] virtual Result<std::vector<usbmux::DeviceRecord>, ServiceProblem> list_devices(
      const wire::Deadline& deadline, const wire::CancelToken& token) const = 0;
  // Starts a usbmuxd device watcher on its own thread; fails only when no thread can start.
  [[nodiscard]] virtual Result<WatchStart, ServiceProblem> watch_devices() const = 0;
  [[nodiscard]] virtual Result<DeviceReading, ErrorBody> device_info(
      const usbmux::DeviceRecord& device, const std::vector<DeviceInfoPart>& include,
      const wire::CancelToken& token) const = 0;
  // Pairs with the device, or finds that it trusts this computer; `on_waiting` runs on the
  // calling thread each time the device waits for its user.
  [[nodiscard]] virtual Result<PairResult, ErrorBody> pair_device(
      const usbmux::DeviceRecord& device, std::optional<WaitPolicy> wait,
      std::optional<std::string> host_name, const wire::CancelToken& token,
      const PairWaitCallback& on_waiting) const = 0;
  // Owns the password and overwrites it when done; `on_confirm` runs on the calling thread.
  [[nodiscard]] virtual Result<DisableResult, ErrorBody> disable_encryption(
      const usbmux::DeviceRecord& device, base::SecretString password,
      const wire::CancelToken& token, const ConfirmCallback& on_confirm) const = 0;
  [[nodiscard]] virtual Result<PlanDecision, ErrorBody> plan_backup(
      const BackupPlanParams& params, const wire::CancelToken& token) const = 0;
  // Runs one attempt to its end on the calling thread, reporting through `reporter`.
  [[nodiscard]] virtual Result<backup::AttemptOutcome, backup::BackupError> start_backup(
      const StartRequest& request, backup::RunReporter& reporter,
      const wire::CancelToken& token) const = 0;
  // Removed bytes; the token is taken but a discard runs to its end.
  [[nodiscard]] virtual Result<std::uint64_t, ErrorBody> discard_run(
      const BackupDiscardParams& params, const wire::CancelToken& token) const = 0;
  [[nodiscard]] virtual Result<DiskSpace, ErrorBody> disk_space(std::string_view path) const = 0;
};

class RealBackend final : public Backend {
 public:
  RealBackend(usbmux::MuxConfig mux, std::shared_ptr<lockdown::TlsConnector> tls,
              std::shared_ptr<store::StoreFs> fs, std::string engine_version,
              std::shared_ptr<store::BaseCache> base_cache)
      : mux_(std::move(mux)),
        tls_(std::move(tls)),
        fs_(std::move(fs)),
        engine_version_(std::move(engine_version)),
        base_cache_(std::move(base_cache)) {}

  // A copy of the current usbmuxd settings, so a later endpoint change reaches only later work.
  [[nodiscard]] usbmux::MuxConfig mux_config() const {
    return mux_.read([](const usbmux::MuxConfig& c) { return c; });
  }
  void set_mux_endpoint(wire::Endpoint endpoint) {
    mux_.write([&](usbmux::MuxConfig& c) { c.endpoint = std::move(endpoint); });
  }
  [[nodiscard]] const std::string& engine_version() const { return engine_version_; }
  [[nodiscard]] lockdown::TlsConnector& tls() const { return *tls_; }
  // The time limits of turning encryption off; set once, before any request runs.
  void set_encryption_tuning(const backup::EncryptionChangeTuning& tuning) {
    encryption_tuning_ = tuning;
  }
  // How long a backup's call on a destination that stopped answering is waited for; set once,
  // before any request runs.
  void set_stuck_bounds(const StuckBounds& bounds) { stuck_bounds_ = bounds; }
  // The backups' threads still running, those a run was declared over without included.
  [[nodiscard]] const std::shared_ptr<AttemptThreads>& attempt_threads() const {
    return attempt_threads_;
  }
  // What one job takes along: the usbmuxd settings as they are now and its own references to
  // the connector, the file system and the base cache, so it keeps them to its end.
  [[nodiscard]] backup::EngineParts engine_parts() const;

  base::FmtResult describe(base::Formatter& f) const override;
  Result<void, std::string> set_usbmuxd_endpoint(std::string_view text) override;
  std::string usbmuxd_endpoint() const override;
  ServiceStatus read_buid(const wire::Deadline& deadline,
                          const wire::CancelToken& token) const override;
  Result<std::vector<usbmux::DeviceRecord>, ServiceProblem> list_devices(
      const wire::Deadline& deadline, const wire::CancelToken& token) const override;
  Result<WatchStart, ServiceProblem> watch_devices() const override;
  Result<DeviceReading, ErrorBody> device_info(const usbmux::DeviceRecord& device,
                                               const std::vector<DeviceInfoPart>& include,
                                               const wire::CancelToken& token) const override;
  Result<PairResult, ErrorBody> pair_device(const usbmux::DeviceRecord& device,
                                            std::optional<WaitPolicy> wait,
                                            std::optional<std::string> host_name,
                                            const wire::CancelToken& token,
                                            const PairWaitCallback& on_waiting) const override;
  Result<DisableResult, ErrorBody> disable_encryption(
      const usbmux::DeviceRecord& device, base::SecretString password,
      const wire::CancelToken& token, const ConfirmCallback& on_confirm) const override;
  Result<PlanDecision, ErrorBody> plan_backup(const BackupPlanParams& params,
                                              const wire::CancelToken& token) const override;
  Result<backup::AttemptOutcome, backup::BackupError> start_backup(
      const StartRequest& request, backup::RunReporter& reporter,
      const wire::CancelToken& token) const override;
  Result<std::uint64_t, ErrorBody> discard_run(const BackupDiscardParams& params,
                                               const wire::CancelToken& token) const override;
  Result<DiskSpace, ErrorBody> disk_space(std::string_view path) const override;

 private:
  base::RwLock<usbmux::MuxConfig> mux_;
  std::shared_ptr<lockdown::TlsConnector> tls_;
  std::shared_ptr<store::StoreFs> fs_;
  std::string engine_version_;
  std::shared_ptr<store::BaseCache> base_cache_;
  backup::EncryptionChangeTuning encryption_tuning_;
  StuckBounds stuck_bounds_;
  std::shared_ptr<AttemptThreads> attempt_threads_ = std::make_shared<AttemptThreads>();
  // Mount points whose disk went away under a run of this process; it guards itself. Shared
  // with a backup's thread, which may outlast the backend.
  std::shared_ptr<MountPointMemory> mount_points_ = std::make_shared<MountPointMemory>();
};

// The usbmuxd device watcher as the registry holds it.
class DeviceWatcherControl final : public WatchControl {
 public:
  explicit DeviceWatcherControl(usbmux::DeviceWatcher watcher) : watcher_(std::move(watcher)) {}
  base::FmtResult describe(base::Formatter& f) const override { return watcher_.describe(f); }
  void close() override { watcher_.stop(); }

 private:
  usbmux::DeviceWatcher watcher_;
};

// Reads a device's facts and trust, and inside a session its encryption and storage when
// asked; the body of device_info.
[[nodiscard]] Result<DeviceReading, ErrorBody> read_device_info(
    const RealBackend& backend, const usbmux::DeviceRecord& device,
    const std::vector<DeviceInfoPart>& include, const wire::CancelToken& token);
// (used, free) from the disk-usage domain, when its numbers are sound.
[[nodiscard]] std::optional<std::pair<std::uint64_t, std::uint64_t>> storage_from_disk_usage(
    const wire::plist::Value& value);

// The host's error for a failure of turning encryption off; `udid` is the normalized udid.
[[nodiscard]] ErrorBody encryption_error_body(const backup::BackupError& e, const std::string& udid);
// The time limits of turning encryption off from "name=milliseconds" items separated by commas
// (names "encryption.exchange_limit_ms", "encryption.confirm_fallback_ms",
// "encryption.teardown_budget_ms", "encryption.probe_deadline_ms"; other names are passed
// over); none when an item is malformed or above a day. A value can only shorten its limit:
// one above the default leaves the default.
[[nodiscard]] std::optional<backup::EncryptionChangeTuning> encryption_tuning_from(
    std::string_view text);

// The host's error for a pairing failure; `udid` is the device's normalized udid.
[[nodiscard]] ErrorBody pairing_error_body(const pairing::PairingError& e, const std::string& udid);

// The planner's decision as the host reads it; a recorded end of the last attempt becomes its
// last error (an unknown code text: internal with {"journaledCode"}).
[[nodiscard]] PlanDecision plan_decision_for_host(store::PlanDecision decision);
// destination.not_found "the folder does not exist" with {"path"}.
[[nodiscard]] ErrorBody missing_folder_error(const std::string& path);
// destination.not_found for a mount point whose disk is away, with {"path"}.
[[nodiscard]] ErrorBody bare_mount_point_error(const std::string& path);
// A store failure for the host; the detail starts as {"udid": udid}, also when it is empty.
[[nodiscard]] ErrorBody store_error_body(const store::StoreError& error, const std::string& udid);

}  // namespace lk::sidecar
