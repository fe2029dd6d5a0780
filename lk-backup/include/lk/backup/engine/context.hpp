// The record one accepted attempt works on, how its device part's end is handed
// back, and the steps after the device's end: local completion, reconciliation
// and verification.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lk/backup/engine/errors.hpp"
#include "lk/backup/engine/ports.hpp"
#include "lk/backup/engine/progress.hpp"
#include "lk/backup/engine/records.hpp"
#include "lk/backup/engine/request.hpp"
#include "lk/backup/engine/tuning.hpp"
#include "lk/wire/cancel.hpp"

namespace lk::backup {

// The four timings the attempt hands its device session.
struct SessionTimings {
  nanoseconds setup_retry_delay = seconds(30);
  nanoseconds handshake_deadline = seconds(10);
  nanoseconds teardown_budget = seconds(3);
  nanoseconds probe_deadline = seconds(1);

  [[nodiscard]] static SessionTimings from(const EngineTuning &tuning);
};

// Forwards every cancel of the run's token to the attempt's own, except a
// detach: the session learns of that through its own watch, and completion goes
// on.
class ForwardUnlessDetached final : public wire::CancelHook {
public:
  ForwardUnlessDetached(wire::CancelToken run, wire::CancelToken local)
      : run_(std::move(run)), local_(std::move(local)) {}
  base::FmtResult describe(base::Formatter &f) const override;
  void wake() override;

private:
  wire::CancelToken run_;
  wire::CancelToken local_;
};

// What the device session, complete_locally and finish_attempt hand back.
struct SessionResult {
  std::optional<FinalResult> final_result;
  std::optional<std::string> snapshot_state;
  std::optional<bool> device_is_full_backup;
  std::optional<FolderVerification> verification;
  std::optional<BackupError> error;
  bool finalized_locally = false;
  bool resumable = false;
  // The device's files of the run cannot be read: only the device can send them again.
  bool received_unreadable = false;
  Outcome outcome = Outcome::Failed;
  std::optional<DetachEvidence> detach_evidence;
  std::optional<SetupStep> setup_step;
};

// Cancelled for Cancelled, else Failed; resumable, nothing else.
[[nodiscard]] SessionResult failure_result(BackupError error);

// The destination's failure that the first refused request of the device's was: busy naming
// the file held, else the write that failed.
[[nodiscard]] BackupError first_host_failure_error(const AttemptProgress &progress);

struct AttemptPorts {
  DevicePort *device = nullptr;
  StorePort *store = nullptr;
  FormatsPort *formats = nullptr;
};

struct AttemptContext {
  AttemptContext(AttemptProgress progress, RunPlan plan, ModeReport mode_report,
                 std::string snapshot_dir, AttemptPorts ports,
                 const BackupStartParams &request, wire::CancelToken run_cancel,
                 std::unique_ptr<RunStore> run_store,
                 std::shared_ptr<const Clock> clock = nullptr,
                 EngineTuning tuning = {});
  AttemptContext(const AttemptContext &) = delete;
  AttemptContext &operator=(const AttemptContext &) = delete;
  ~AttemptContext();

  AttemptProgress progress;
  RunPlan plan;
  ModeReport mode_report;
  std::string snapshot_dir;
  std::vector<std::string> unreadable_ids;
  base::Instant started;
  AttemptPorts ports;
  const BackupStartParams *request;
  wire::CancelToken run_cancel;
  SessionTimings timings;
  wire::CancelToken cancel; // the attempt's own
  std::shared_ptr<ForwardUnlessDetached> forward;
  std::unique_ptr<RunStore>
      run_store; // absent while the writer holds it, or when lost
  Counters initial_counters;
  ScreeningTally screening;
  std::shared_ptr<const Clock> clock;
  EngineTuning tuning;
};

// A device_error of 255 follows the final result (set when one is given); any
// other value is the flag itself.
inline constexpr std::uint8_t kDeviceErrorFromResult = 255;

[[nodiscard]] SessionResult
complete_locally(AttemptContext &context,
                 std::optional<FinalResult> final_result,
                 std::uint8_t device_error);
[[nodiscard]] SessionResult
finish_attempt(AttemptContext &context, bool device_error,
               std::optional<FinalResult> final_result, bool skip_reconcile,
               const SnapshotStatus &status);
void apply_completion_report(AttemptProgress &progress,
                             const CompletionReport &report);

} // namespace lk::backup
