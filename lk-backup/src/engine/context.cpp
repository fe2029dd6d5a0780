/*
 * Takes a backup attempt from the end of its transfer to a SessionResult, and builds the context
 * the attempt runs in. When the snapshot is completed on this side, the run store finalizes it,
 * the report goes into the counters, and the shared ending runs without reconciling again;
 * otherwise that ending can reconcile the manifest first. The ending then looks for refused files
 * before it verifies, and the verdict picks the outcome. These steps share the run store, the
 * progress and the cancel token of one AttemptContext. A cancel of the whole run reaches that
 * token through a hook, unless the reason is a detached device.
 */
#include "lk/backup/engine/context.hpp"

#include <fmt/format.h>

#include "lk/base/log.hpp"

namespace lk::backup {

namespace {

constexpr std::string_view kAttemptTarget = "lk_backup::attempt";

// Keeps a final result that was already received on the failure, since failure_result alone leaves
// that field empty.
SessionResult failure_keeping(BackupError error,
                              std::optional<FinalResult> final_result) {
  SessionResult r = failure_result(std::move(error));
  r.final_result = std::move(final_result);
  return r;
}

// Local completion and its check read the files the device sent. What cannot be read of them
// only the device can send again: the journal says so at once, so that the next plan asks it
// rather than offering to complete from the same files.
SessionResult reading_failed(AttemptContext &context, store::StoreError error,
                             std::optional<FinalResult> final_result) {
  // The test reads the error, so it must come before the error is moved into the conversion below.
  // If the journal cannot be written, that is only logged: the caller still gets the read error,
  // which is what ended the attempt.
  if (is_unreadable_device_data(error)) {
    if (auto again = context.run_store->journal_transfer_again(); !again)
      LK_WARN(kAttemptTarget, "could not journal that the transfer must be made again",
              {"error", again.error().display()});
  }
  return failure_keeping(from_received_files_error(context.cancel, std::move(error)),
                         std::move(final_result));
}

} // namespace

SessionTimings SessionTimings::from(const EngineTuning &t) {
  return SessionTimings{t.setup_retry_delay, t.handshake_deadline,
                        t.teardown_budget, t.probe_deadline};
}

base::FmtResult ForwardUnlessDetached::describe(base::Formatter &f) const {
  return base::DebugStruct(f, "ForwardUnlessDetached")
      .field("run", run_)
      .field("local", local_)
      .finish();
}

// Passes a cancel of the run on to the attempt's token with its reason unchanged. A detach is held
// back, so this hook does not stop work that listens to the local token alone. Without a reason
// there is nothing to pass on.
void ForwardUnlessDetached::wake() {
  auto reason = run_.reason();
  if (!reason || *reason == wire::CancelReason::DeviceDetached)
    return;
  local_.cancel(*reason);
}

// The outcome is taken from the error before the error is moved away. A failure made here is
// resumable; finish_attempt clears that flag only once a verification has run to its end.
SessionResult failure_result(BackupError error) {
  SessionResult r;
  r.outcome = error.is_cancelled() ? Outcome::Cancelled : Outcome::Failed;
  r.error = std::move(error);
  r.resumable = true;
  return r;
}

// A held file becomes destination_busy with the reason alone. Any other refusal names the path
// too: path "a/b" with why "denied" displays as "writing failed: a/b: denied".
BackupError refusal_error(const store::RefusedFile &refusal) {
  if (refusal.held)
    return BackupError::destination_busy(refusal.why);
  return BackupError::destination_write_failed(
      fmt::format("{}: {}", refusal.path, refusal.why));
}

// The request is kept by address, so the caller's object must outlive this context. A null clock
// falls back to the real one, which is why the body can read the start time without a check.
AttemptContext::AttemptContext(
    AttemptProgress progress_in, RunPlan plan_in, ModeReport mode_report_in,
    std::string snapshot_dir_in, AttemptPorts ports_in,
    const BackupStartParams &request_in, wire::CancelToken run_cancel_in,
    std::unique_ptr<RunStore> run_store_in,
    std::shared_ptr<const Clock> clock_in, EngineTuning tuning_in)
    : progress(std::move(progress_in)), plan(std::move(plan_in)),
      mode_report(std::move(mode_report_in)),
      snapshot_dir(std::move(snapshot_dir_in)), ports(ports_in),
      request(&request_in), run_cancel(std::move(run_cancel_in)),
      timings(SessionTimings::from(tuning_in)),
      run_store(std::move(run_store_in)),
      clock(clock_in ? std::move(clock_in) : Clock::real()), tuning(tuning_in) {
  started = clock->mono_now();
  if (run_store)
    initial_counters = run_store->initial_counters();
  // The hook links two tokens that are both built by now. It is registered last, after the start
  // time and the initial counters are in place.
  forward = std::make_shared<ForwardUnlessDetached>(run_cancel, cancel);
  run_cancel.add_hook(forward);
}

AttemptContext::~AttemptContext() = default;

// Folds a report of the run store into the counters. Replaced and removed bytes leave the snapshot
// total before promoted bytes join it: from 1000, with 200 replaced, 100 removed and 50 promoted,
// bytes_snapshot ends at 750. Each call adds to the totals, so a report must be applied once. The
// progress is marked as changed only when a file was replaced, removed or promoted.
void apply_completion_report(AttemptProgress &progress,
                             const CompletionReport &report) {
  Counters &c = progress.counters;
  c.files_replaced = sat_add(c.files_replaced, report.replaced);
  c.files_removed = sat_add(c.files_removed, report.removed);
  c.bytes_snapshot = sat_sub(c.bytes_snapshot, report.replaced_bytes);
  c.bytes_snapshot = sat_sub(c.bytes_snapshot, report.removed_bytes);
  if (report.replaced != 0 || report.removed != 0)
    progress.mark_changed();
  if (report.promoted != 0) {
    c.files_reused = sat_add(c.files_reused, report.promoted);
    c.bytes_reused = sat_add(c.bytes_reused, report.promoted_bytes);
    c.bytes_snapshot = sat_add(c.bytes_snapshot, report.promoted_bytes);
    progress.mark_changed();
    LK_INFO(kAttemptTarget, "parked files promoted (DD-20)",
            {"files", report.promoted}, {"bytes", report.promoted_bytes});
    progress.reporter->on_notice(
        Notice::promoted(report.promoted, report.promoted_bytes));
  }
  if (report.rule_mismatches != 0)
    LK_WARN(kAttemptTarget,
            "kept files whose row the profile discards (rule_mismatch)",
            {"files", report.rule_mismatches});
  for (const auto &id : report.rule_mismatch_ids)
    progress.reporter->on_notice(Notice::rule_mismatch(id));
}

SessionResult complete_locally(AttemptContext &context,
                               std::optional<FinalResult> final_result,
                               std::uint8_t device_error) {
  enter_phase(context.progress, Phase::of(RunPhase::CompletingLocally));
  if (!context.run_store)
    return failure_result(BackupError::internal("the run store was lost"));
  auto report = context.run_store->finalize_snapshot(context.cancel);
  if (!report)
    return reading_failed(context, std::move(report.error()),
                          std::nullopt);
  apply_completion_report(context.progress, *report);
  // Read after finalize_snapshot, so that finish_attempt gets the status as finalization left it.
  SnapshotStatus status = context.run_store->read_snapshot_status();
  // With the marker kDeviceErrorFromResult the presence of a final result decides, whatever it
  // contains. Any other value is a plain flag in which 0 means no device error.
  bool flag = device_error == kDeviceErrorFromResult ? final_result.has_value()
                                                     : device_error != 0;
  // Reconciliation is skipped because the report of finalize_snapshot has already been counted
  // above.
  SessionResult r =
      finish_attempt(context, flag, std::move(final_result), true, status);
  // Set only after the call, since finish_attempt writes false here. A snapshot that failed
  // verification does not count as finalized locally.
  r.finalized_locally = r.outcome == Outcome::Completed ||
                        r.outcome == Outcome::CompletedWithDeviceError;
  return r;
}

SessionResult finish_attempt(AttemptContext &context, bool device_error,
                             std::optional<FinalResult> final_result,
                             bool skip_reconcile,
                             const SnapshotStatus &status) {
  enter_phase(context.progress, Phase::of(RunPhase::Verifying));
  if (!context.run_store)
    return failure_keeping(BackupError::internal("the run store was lost"),
                           std::move(final_result));
  // What the destination failed to put in place is not there: neither the device's word nor
  // local completion made it good, and a verification would judge another file in its place.
  // The run resumes; the plan then judges from the journal whether what is missing is still
  // here to be moved or must come from the device again.
  if (auto refusal = context.run_store->first_refusal()) {
    LK_WARN(kAttemptTarget, "a file of the device's is not where it asked for it",
            {"path", refusal->path}, {"error", refusal->why});
    return failure_keeping(refusal_error(*refusal), std::move(final_result));
  }
  if (!skip_reconcile) {
    auto report = context.run_store->reconcile_manifest(context.cancel);
    if (!report)
      return reading_failed(context, std::move(report.error()),
                            std::move(final_result));
    apply_completion_report(context.progress, *report);
  }
  // The ids are handed over once. A moved-from vector has no promised content, so the clear makes
  // sure that a later call does not see old ids.
  std::vector<std::string> unreadable = std::move(context.unreadable_ids);
  context.unreadable_ids.clear();
  // An error here means that verification could not be carried out, and the run stays resumable. A
  // verification that ran and found problems is handled below and is not resumable.
  auto verification = context.run_store->verify(unreadable, context.cancel);
  if (!verification)
    return failure_keeping(
        from_store_error_with(context.cancel, std::move(verification.error())),
        std::move(final_result));

  SessionResult r;
  r.final_result = std::move(final_result);
  if (status.read) {
    r.snapshot_state = std::string(status.read->state.text());
    r.device_is_full_backup = status.read->is_full_backup;
  }
  r.resumable = false;
  r.finalized_locally = false;
  if (verification->passed()) {
    r.outcome =
        device_error ? Outcome::CompletedWithDeviceError : Outcome::Completed;
  } else {
    // Built before the verification is moved into the result, because it reads from it. Without a
    // recorded first problem the log field stays empty.
    std::string first = verification->first_problem
                            ? verification->first_problem->kind + " " +
                                  verification->first_problem->subject
                            : std::string();
    LK_WARN(kAttemptTarget, "verification failed", {"first_problem", first});
    r.outcome = Outcome::Failed;
    r.error = BackupError::of(BackupError::Kind::VerificationFailed);
  }
  r.verification = std::move(*verification);
  return r;
}

} // namespace lk::backup
