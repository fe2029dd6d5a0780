/*
 * Runs one backup session against a device, from connecting to the final result.
 * DeviceSession::run starts the writer thread, repeats setup_attempt while decide_retry allows it,
 * then stops the writer, takes the run store back and lets decide turn the end into a
 * SessionResult. An attempt does the preflight, handshake, Info.plist, backup request and serve
 * loop, and tears its services down again. SessionEnd carries what the attempt learned to the
 * later steps, and the run's cancel token is consulted throughout, so that a failure caused by a
 * cancel is told as one.
 */
#include "lk/backup/engine/session.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>
#include <variant>

#include "cancel_wait.hpp"
#include "lk/backup/engine/serve_loop.hpp"
#include "lk/backup/engine/teardown.hpp"
#include "lk/backup/engine/writer.hpp"
#include "lk/base/log.hpp"
#include "lk/base/platform.hpp"
#include "lk/base/thread.hpp"
#include "lk/devicelink/mb2.hpp"

namespace lk::backup {
namespace {

constexpr std::string_view kSessionLog = "lk_backup::session";
constexpr std::string_view kAttemptLog = "lk_backup::attempt";

using Kind = BackupError::Kind;

// How one setup attempt ended: a setup failure carrying its error, or the
// serve loop's last step.
struct SessionEnd {
  explicit SessionEnd(std::variant<BackupError, ServeStep> e) : end(std::move(e)) {}

  // Holds exactly one of the two kinds, so when setup_error() returns null, serve() does not. The
  // code below relies on this and dereferences serve() without another test.
  std::variant<BackupError, ServeStep> end;
  std::optional<std::uint32_t> device_id;
  // Presence is the probe's verdict and evidence is what it rests on; they stay empty when no
  // probe ran and no detach was seen.
  std::optional<PresenceVerdict> presence;
  std::optional<DetachEvidence> evidence;
  std::optional<SetupStep> step;
  // Taken from the serve context when serving ended.
  std::vector<std::string> unreadable_ids;
  ScreeningTally screening;
  // Blocks the retry after a device error code: once uploads have started, the attempt is not
  // repeated.
  bool uploads_started = false;
  // Decides in decide() whether an interrupted or failed run can still be completed locally.
  bool manifest_received_queued = false;
  std::optional<store::StatusPlist> last_status_plist;

  [[nodiscard]] BackupError* setup_error() { return std::get_if<BackupError>(&end); }
  [[nodiscard]] const ServeStep* serve() const { return std::get_if<ServeStep>(&end); }
};

// A failure after the services were opened: where it happened decides the probe
// and whether the channel can still carry DLMessageDisconnect.
struct OpenFailure {
  BackupError error;
  // When true, the failure is passed to report_setup_failure for a presence verdict; failures of
  // local work, such as writing Info.plist, leave it false.
  bool device_link_step = false;
};

// After these two kinds the channel may be out of step or gone, so teardown is told to skip the
// disconnect message.
bool unknown_channel_state(const BackupError& e) {
  return e.kind() == Kind::ProtocolError || e.kind() == Kind::DeviceDisconnected;
}

bool run_detached(const wire::CancelToken& token) {
  auto reason = token.reason();
  return reason && *reason == wire::CancelReason::DeviceDetached;
}

// Resuming asks for a full backup only if the interrupted run was full and got no further than P0.
// If it got past P0, force_full stays false even though the run began as full.
bool force_full_for(const RunPlan& plan) {
  switch (plan.planned) {
    case PlannedMode::Full:
      return true;
    case PlannedMode::Incremental:
      return false;
    case PlannedMode::Resume:
      return plan.resumed_mode == PlannedMode::Full && plan.resume &&
             plan.resume->phase_reached == PhaseReached::P0;
  }
  return false;
}

// The error of the run token's reason; a critical-space cancel carries the
// destination's free space as it is now.
BackupError reason_error(const AttemptContext& ctx) {
  auto reason = ctx.run_cancel.reason();
  if (reason == wire::CancelReason::CriticalSpace) {
    // Stays zero when there is no file system or the measurement fails, so the error is raised in
    // either case.
    std::uint64_t free = 0;
    if (auto fs = ctx.ports.store->fs()) {
      if (auto measured = fs->free_space(ctx.request->snapshot_path)) free = measured->available;
    }
    return BackupError::critical_space(free);
  }
  return error_for_cancel_reason(reason);
}

// The link reports a cancel without its cause, so the cause is looked up on the run token.
BackupError device_link_error(const wire::CancelToken& run_cancel, devicelink::DeviceLinkError e) {
  BackupError error = from_device_link_error(std::move(e));
  if (error.is_cancelled()) error = error_for_cancel_reason(run_cancel.reason());
  return error;
}

// A failure the run's own cancel caused is told as that cancel: after a detach the device is
// gone by its detach event, a failed setup is a cancel, and a link lost meanwhile gets no
// DLMessageDisconnect. Applied again once the writer has stopped, for a cancel that came while
// it drained.
void apply_run_reason(const wire::CancelToken& run_cancel, SessionEnd& end) {
  auto reason = run_cancel.reason();
  if (!reason) return;
  if (*reason == wire::CancelReason::DeviceDetached) {
    end.presence = PresenceVerdict::Gone;
    end.evidence = DetachEvidence::DetachEvent;
  }
  // Setup errors are reduced to a plain cancel here; decide() later replaces it with the error for
  // the token's reason.
  if (auto* e = end.setup_error()) {
    *e = BackupError::cancelled();
  } else if (end.serve()->get<ServeStep::LinkLost>() != nullptr) {
    end.end = ServeStep::cancelled(true);
  }
}

std::uint64_t filetime_now(const AttemptContext& ctx) { return ctx.clock->system_now().intervals; }

class DeviceSession {
 public:
  DeviceSession(AttemptContext& ctx, const SessionSeams& seams)
      : ctx_(ctx), seams_(seams), force_full_(force_full_for(ctx.plan)) {}

  SessionResult run();

 private:
  SessionEnd setup_attempt();
  // The DeviceLink handshake, Info.plist, the Backup request (journaled, so that a resume knows
  // the device was asked) and serving until the device's end. A failure before serving ends the
  // attempt; the caller tears the services down either way.
  std::variant<OpenFailure, SessionEnd> negotiate_and_serve(const DeviceInfo& info,
                                                            devicelink::DeviceLinkChannel& channel,
                                                            NotificationHandle& notifications);
  std::optional<BackupError> write_info_plist(const DeviceInfo& info);
  // True when the setup is tried again.
  bool decide_retry(SessionEnd& end);
  // False when the run was cancelled during the wait (the end says how).
  bool retry_wait(SessionEnd& end);
  SessionResult decide(SessionEnd& end);
  SessionResult device_error_result(const FinalResult& final_result, const SessionEnd& end);

  SetupReportContext report_context() const {
    return SetupReportContext{ctx_.ports.device, ctx_.request->udid, ctx_.timings.probe_deadline,
                              ctx_.tuning.wait_step};
  }

  AttemptContext& ctx_;
  const SessionSeams& seams_;
  // One writer serves all attempts of the run, and is present from its start in run() until it is
  // stopped there.
  std::optional<WriterThread> writer_;
  // Set once a probe has found the device under the same id, and handed to the next preflight.
  std::optional<std::uint32_t> known_device_id_;
  // These three limits last for the whole run and count separately: one same-device retry, one
  // after a device result and two while another backup is running, so at most four retries or five
  // attempts.
  bool same_device_retried_ = false;
  bool device_result_retried_ = false;
  std::uint32_t busy_retries_ = 0;
  bool force_full_ = false;
};

// The run store moves from the context into the writer thread and comes back when the writer
// stops. If starting or stopping fails, the context is left without a store.
SessionResult DeviceSession::run() {
  auto fs = ctx_.ports.store->fs();
  auto store = std::move(ctx_.run_store);
  if (!store) return failure_result(BackupError::internal("the run store was lost"));
  auto started = WriterThread::start(
      std::move(store),
      GuardConfig{ctx_.request->snapshot_path, std::move(fs), ctx_.request->critical_free_bytes},
      ctx_.clock, ctx_.tuning);
  if (!started) return failure_result(std::move(started.error()));
  writer_.emplace(std::move(*started));

  std::optional<SessionEnd> ended;
  for (;;) {
    ended.emplace(setup_attempt());
    apply_run_reason(ctx_.run_cancel, *ended);
    if (!decide_retry(*ended)) break;
    // A retry begins again at Connecting, so the old phase's timing is closed first, then the
    // phase is cleared and its rank set to zero. The counters are not touched.
    close_phase_timing(ctx_.progress);
    ctx_.progress.phase.reset();
    ctx_.progress.entered = true;
    ctx_.progress.highest_rank = 0;
  }

  SessionEnd& end = *ended;
  // The store has to be back in the context before decide(), which passes that context on to
  // complete_locally and finish_attempt.
  auto back = writer_->stop();
  writer_.reset();
  if (!back) return failure_result(std::move(back.error()));
  ctx_.run_store = std::move(*back);
  apply_run_reason(ctx_.run_cancel, end);
  // Copied for failed runs too, so what was found unreadable or screened out is known whatever the
  // result.
  ctx_.unreadable_ids = end.unreadable_ids;
  ctx_.screening = end.screening;

  SessionResult result = decide(end);
  result.detach_evidence = end.evidence;
  result.setup_step = end.step;
  return result;
}

// One pass from preflight to teardown. A failed preflight returns early, since there is no channel
// or service to tear down yet; later outcomes go through the teardown at the end.
SessionEnd DeviceSession::setup_attempt() {
  enter_phase(ctx_.progress, Phase::of(RunPhase::Connecting));
  auto parts =
      ctx_.ports.device->preflight(ctx_.request->udid, false, known_device_id_, ctx_.run_cancel);
  if (!parts) {
    SetupFailure failure = std::move(parts.error());
    // The cancelled error is a placeholder, as SessionEnd cannot be empty. The id and step are
    // copied before the failure is moved into the report.
    SessionEnd end{BackupError::cancelled()};
    end.device_id = failure.device_id;
    end.step = failure.step;
    auto report = report_setup_failure(report_context(), std::move(failure), ctx_.run_cancel);
    end.end = std::move(report.error);
    end.presence = report.verdict;
    end.evidence = report.evidence;
    return end;
  }
  const DeviceInfo info = parts->info;
  if (info.certificate_mismatch)
    ctx_.progress.reporter->on_notice(Notice::of(NoticeKind::CertificateMismatch));

  std::optional<wire::CancelToken> watch_token;
  // Without a device id there is nothing to match a detach against, so no watch is started.
  if (info.device_id) {
    wire::CancelToken token;
    if (auto watch = ctx_.ports.device->watch_detach(token)) {
      // The thread is never joined: it owns its watch and both tokens.
      auto slot = std::make_shared<std::unique_ptr<DetachWatch>>(std::move(watch));
      // The watch is held through a shared_ptr because a lambda that captured the unique_ptr
      // itself could not be copied.
      auto started = seams_.start_thread(
          "lk-backup-watch", [slot, token, id = *info.device_id, run = ctx_.run_cancel]() {
            watch_thread(std::move(*slot), token, id, run);
          });
      if (started) {
        base::let_run(std::move(*started));
        // Set only when the thread runs, so the cancel at the end has a thread to reach. A watch
        // that cannot start is logged and the backup goes on without it.
        watch_token = token;
      } else {
        LK_WARN(kSessionLog, "cannot start the usbmuxd watch",
                {"error", started.error().message()});
      }
    }
  }

  NotificationHandle notifications =
      spawn_notification_thread(std::move(parts->services), ctx_.run_cancel, seams_.start_thread);
  std::unique_ptr<devicelink::DeviceLinkChannel> channel = std::move(parts->channel);

  auto served = negotiate_and_serve(info, *channel, notifications);

  // Another placeholder; each branch below replaces it.
  SessionEnd end{BackupError::cancelled()};
  end.device_id = info.device_id;
  bool skip_disconnect = false;
  if (auto* failed = std::get_if<OpenFailure>(&served)) {
    // Read before the error is moved out in either branch below.
    skip_disconnect = unknown_channel_state(failed->error);
    if (failed->device_link_step) {
      auto report =
          report_setup_failure(report_context(),
                               SetupFailure{std::move(failed->error), info.device_id,
                                            SetupFailure::Kind::Other, SetupStep::DeviceLink},
                               ctx_.run_cancel);
      end.end = std::move(report.error);
      end.presence = report.verdict;
      end.evidence = report.evidence;
      end.step = SetupStep::DeviceLink;
    } else {
      end.end = std::move(failed->error);
    }
  } else {
    end = std::move(std::get<SessionEnd>(served));
    const ServeStep& step = *end.serve();
    // A lost link does not say whether the device was unplugged, so a probe finds out. The channel
    // is gone either way, and no disconnect is sent.
    if (step.get<ServeStep::LinkLost>() != nullptr) {
      const Presence presence = probe_device_presence(
          *ctx_.ports.device, ctx_.request->udid, info.device_id, ctx_.run_cancel,
          ctx_.timings.probe_deadline, ctx_.tuning.wait_step);
      end.presence = presence.verdict;
      end.evidence = presence.evidence;
      skip_disconnect = true;
    } else if (const auto* c = step.get<ServeStep::Cancelled>()) {
      skip_disconnect = c->skip_disconnect;
      // The detach event is itself proof that the device is gone, so this case needs no probe.
      if (run_detached(ctx_.run_cancel)) {
        end.presence = PresenceVerdict::Gone;
        end.evidence = DetachEvidence::DetachEvent;
      }
    } else if (const auto* f = step.get<ServeStep::Failed>()) {
      skip_disconnect = f->skip_disconnect;
    }
  }

  // Stops this attempt's watch before teardown; a retry starts its own with a new token.
  if (watch_token) watch_token->cancel(wire::CancelReason::Parent);
  tear_down_session(std::move(channel), std::move(notifications), skip_disconnect,
                    ctx_.timings.teardown_budget, seams_.start_thread);
  return end;
}

std::variant<OpenFailure, SessionEnd> DeviceSession::negotiate_and_serve(
    const DeviceInfo& info, devicelink::DeviceLinkChannel& channel,
    NotificationHandle& notifications) {
  const auto& run_cancel = ctx_.run_cancel;
  // Each handshake step gets a fresh deadline, so with 30 seconds configured the two together can
  // take up to 60.
  if (auto v = channel.exchange_versions(wire::deadline_after(ctx_.timings.handshake_deadline),
                                         run_cancel);
      !v)
    return OpenFailure{device_link_error(run_cancel, std::move(v.error())), true};
  auto version = channel.hello(wire::deadline_after(ctx_.timings.handshake_deadline), run_cancel);
  if (!version) return OpenFailure{device_link_error(run_cancel, std::move(version.error())), true};
  enter_phase(ctx_.progress, Phase::negotiated(*version));

  if (auto e = write_info_plist(info)) return OpenFailure{std::move(*e), false};

  // Checked just before the request, so that a run already cancelled does not ask the device to
  // start a backup.
  if (run_cancel.is_cancelled()) return OpenFailure{error_for_cancel_reason(run_cancel.reason())};

  auto request = devicelink::build_backup_request(
      devicelink::BackupRequest{ctx_.request->udid, ctx_.request->udid, force_full_});
  if (auto sent = channel.send_process_message(std::move(request)); !sent)
    return OpenFailure{from_device_link_error_with_reason(run_cancel, std::move(sent.error())),
                       true};

  // Journaled only after the request was sent, so the marker does not claim a request that failed.
  // Waiting for the ack keeps it from being mistaken for the answer to a command issued while
  // serving.
  if (auto sent = send_writer_command(writer_->sender(),
                                      WriterCommand{WriterCommand::CommitRecords{{store::Record(
                                          store::Record::Phase{store::PhaseMarker::Requested})}}});
      !sent)
    return OpenFailure{std::move(sent.error())};
  if (auto acked = wait_for_ack(writer_->events(), ctx_.progress); !acked)
    return OpenFailure{std::move(acked.error())};
  enter_phase(ctx_.progress, Phase::of(RunPhase::Requested));

  // A missing notification queue is passed as null, and serving runs without it.
  ServeContext serve(
      *ctx_.ports.formats, WriterLink{&writer_->sender(), &writer_->events(), &writer_->buffers()},
      ctx_.progress, notifications.queue ? &*notifications.queue : nullptr, run_cancel);
  serve.mode_report = &ctx_.mode_report;
  serve.free_space_actual = ctx_.request->free_space_answer == FreeSpaceAnswer::Actual;
  serve.resuming = ctx_.plan.planned == PlannedMode::Resume;
  serve.password_protected = info.password_protected;
  ServeStep step = serve_device_link(serve, channel);

  // The context is local to this function, so what later steps need is taken out of it before it
  // is destroyed.
  SessionEnd end{std::move(step)};
  end.unreadable_ids = std::move(serve.unreadable_ids);
  end.screening = serve.screening;
  end.uploads_started = serve.uploads_started;
  end.manifest_received_queued = serve.manifest_received_queued;
  end.last_status_plist = std::move(serve.last_status_plist);
  return end;
}

// Returns nullopt on success. The seam, if set, supplies the GUID in place of the random one; if
// no random number can be drawn, setup fails.
std::optional<BackupError> DeviceSession::write_info_plist(const DeviceInfo& info) {
  auto guid = seams_.new_guid ? std::optional<std::string>(seams_.new_guid()) : random_guid();
  if (!guid) return BackupError::internal("cannot draw a GUID for Info.plist");
  InfoPlistFacts facts{info.device_name,   info.product_type,  info.product_version,
                       info.build_version, ctx_.request->udid, std::move(*guid),
                       info.serial_number, filetime_now(ctx_)};
  auto bytes = ctx_.ports.formats->write_info_plist(facts);
  if (!bytes) return BackupError::internal(std::move(bytes.error()));
  // The formats port may succeed with no bytes, which means that there is nothing to write and
  // counts as success.
  if (!*bytes) return std::nullopt;
  auto target =
      ctx_.ports.formats->map_device_path(fmt::format("{}/Info.plist", ctx_.request->udid));
  if (!target)
    return BackupError::internal(fmt::format("Info.plist path: {}", target.error().display()));
  if (auto sent = send_writer_command(
          writer_->sender(),
          WriterCommand{WriterCommand::WriteMetadataFile{std::move(*target), std::move(**bytes)}});
      !sent)
    return std::move(sent.error());
  // The file is acknowledged as written before the backup request goes out, since the caller sends
  // that next.
  if (auto acked = wait_for_ack(writer_->events(), ctx_.progress); !acked)
    return std::move(acked.error());
  return std::nullopt;
}

// Picks out the ends worth another attempt, waits, and for a same-device failure checks that the
// device is still there. When it returns false, the end has been updated to what decide() should
// report.
bool DeviceSession::decide_retry(SessionEnd& end) {
  bool same_device = false;
  if (auto* e = end.setup_error()) {
    // Needs evidence that the device is still connected under the same id, because then the
    // failure was not an unplug.
    if (e->kind() == Kind::SetupFailed && end.evidence == DetachEvidence::SameId &&
        !ctx_.run_cancel.is_cancelled() && !same_device_retried_) {
      same_device_retried_ = true;
      same_device = true;
    } else if (e->kind() == Kind::BackupRunningElsewhere && busy_retries_ < 2) {
      ++busy_retries_;
    } else {
      return false;
    }
  } else if (const auto* f = end.serve()->get<ServeStep::Finished>();
             f != nullptr && (f->result.code == 3 || f->result.code == 17) &&
             !end.uploads_started && !device_result_retried_) {
    device_result_retried_ = true;
  } else {
    return false;
  }

  // The wait can turn the end into a cancel, and then there is no retry whichever branch was taken
  // above.
  if (!retry_wait(end)) return false;
  if (!same_device) return true;

  // Called with a zero duration as its last argument, because the wait has already given the
  // device its time.
  const Presence presence =
      probe_device_presence(*ctx_.ports.device, ctx_.request->udid, end.device_id, ctx_.run_cancel,
                            std::chrono::nanoseconds::zero());
  // A cancel during the probe makes its answer unreliable, so it is tested before the evidence is
  // used.
  if (ctx_.run_cancel.is_cancelled()) {
    end.end = BackupError::cancelled();
    end.evidence = run_detached(ctx_.run_cancel)
                       ? std::optional<DetachEvidence>(DetachEvidence::DetachEvent)
                       : std::nullopt;
    return false;
  }
  switch (presence.evidence) {
    case DetachEvidence::SameId:
      known_device_id_ = end.device_id;
      return true;
    // Silence proves nothing, so the original setup error stays and only the evidence is updated.
    case DetachEvidence::NoAnswer:
      end.evidence = DetachEvidence::NoAnswer;
      return false;
    default:
      // The device is gone or has come back under another id, so the setup error gives way to a
      // disconnect, whose cause follows the verdict.
      end.end = BackupError::device_disconnected(presence.verdict == PresenceVerdict::Gone
                                                     ? DisconnectCause::Detached
                                                     : DisconnectCause::LinkLost);
      end.presence = presence.verdict;
      end.evidence = presence.evidence;
      return false;
  }
}

bool DeviceSession::retry_wait(SessionEnd& end) {
  ctx_.progress.reporter->on_notice(Notice::of(NoticeKind::SnapshotRetry));
  // Used before each wait and once after the loop; it also rewrites the end, so the caller does
  // not have to.
  auto cancelled = [&] {
    if (!ctx_.run_cancel.is_cancelled()) return false;
    end.end = BackupError::cancelled();
    if (run_detached(ctx_.run_cancel)) end.evidence = DetachEvidence::DetachEvent;
    return true;
  };
  // The sum saturates, so a very long delay cannot wrap into the past and end the wait at once.
  const auto until = base::saturating_add(ctx_.clock->mono_now(), ctx_.timings.setup_retry_delay);
  detail::CancelWait wait(ctx_.run_cancel);
  for (;;) {
    if (cancelled()) return false;
    maybe_report_progress(ctx_.progress);
    const auto now = ctx_.clock->mono_now();
    if (now >= until) break;
    // Waits in short steps to keep progress reports coming. The last step is cut to what remains:
    // with a step of 100 ms and 30 ms left, it waits 30 ms.
    wait.wait_for(std::min<std::chrono::nanoseconds>(ctx_.tuning.wait_step, until - now));
  }
  // A cancel may arrive between the check at the top of the last round and the break.
  return !cancelled();
}

// Maps known result codes to specific errors and keeps the others as a device error with their
// number: 208 becomes a locked device, while 5 stays device error 5. The untouched result goes
// along as well.
SessionResult DeviceSession::device_error_result(const FinalResult& final_result,
                                                 const SessionEnd& end) {
  BackupError error = [&] {
    switch (final_result.code) {
      case 200:
      case 201:
        return BackupError::device_disconnected(DisconnectCause::LinkLost);
      case 202:
        return BackupError::of(Kind::AbortedByDevice);
      case 208:
        return BackupError::device_locked();
      case 212:
        return BackupError::of(Kind::RefusedByDevice);
      default:
        return BackupError::device_error(final_result.code);
    }
  }();
  SessionResult result = failure_result(std::move(error));
  result.final_result = final_result;
  // Adds what the last Status.plist said about the snapshot; without one, these fields keep their
  // defaults.
  if (end.last_status_plist) {
    result.snapshot_state = std::string(end.last_status_plist->snapshot_state.text());
    result.device_is_full_backup = end.last_status_plist->is_full_backup;
  }
  return result;
}

// Turns the final end into the session's result. A received manifest is the turning point: with
// it, several interrupted or failed ends still go to complete_locally, and without it they are
// failures.
SessionResult DeviceSession::decide(SessionEnd& end) {
  if (auto* e = end.setup_error())
    return failure_result(e->is_cancelled() ? reason_error(ctx_) : std::move(*e));

  const ServeStep& step = *end.serve();
  const bool manifest = end.manifest_received_queued;
  if (const auto* finished = step.get<ServeStep::Finished>()) {
    // A nonzero code after the manifest arrived still leads to local completion, with the device's
    // result passed along.
    if (finished->result.code != 0) {
      if (manifest) return complete_locally(ctx_, finished->result, kDeviceErrorFromResult);
      return device_error_result(finished->result, end);
    }
    // The ordinary success: code 0 and a status that says finished.
    if (end.last_status_plist &&
        end.last_status_plist->snapshot_state.kind == store::SnapshotState::Kind::Finished) {
      SnapshotStatus status{SnapshotStatus::Read{store::SnapshotState::from_text("finished"),
                                                 end.last_status_plist->is_full_backup}};
      return finish_attempt(ctx_, false, std::nullopt, false, status);
    }
    if (manifest) {
      LK_WARN(kAttemptLog, "the device reported success without a finished Status.plist");
      return complete_locally(ctx_, std::nullopt, 1);
    }
    // All three must hold for the "no files" error: nothing was received, nothing was screened out
    // and there is no base. With a base, an empty delivery is a protocol error instead.
    const bool nothing_delivered =
        ctx_.progress.counters.files_received == 0 && !end.screening.any() && !ctx_.plan.base;
    if (nothing_delivered) return failure_result(BackupError::of(Kind::NoFiles));
    return failure_result(
        BackupError::protocol_error("the device reported success without a complete snapshot"));
  }
  if (step.get<ServeStep::DeviceDisconnected>() != nullptr) {
    if (manifest) return complete_locally(ctx_, std::nullopt, kDeviceErrorFromResult);
    return failure_result(BackupError::device_disconnected(DisconnectCause::LinkLost));
  }
  if (const auto* lost = step.get<ServeStep::LinkLost>()) {
    LK_INFO(kAttemptLog, "the connection to the device was lost", {"detail", lost->text});
    if (manifest) return complete_locally(ctx_, std::nullopt, kDeviceErrorFromResult);
    // The probe's verdict refines the cause; without a probe it is told as a lost link.
    return failure_result(BackupError::device_disconnected(
        end.presence ? disconnect_cause(*end.presence) : DisconnectCause::LinkLost));
  }
  if (step.get<ServeStep::Cancelled>() != nullptr) {
    // Only a detach may be completed locally. Other cancels, such as critical space, end the run
    // as failed even if the manifest has arrived.
    if (run_detached(ctx_.run_cancel) && manifest)
      return complete_locally(ctx_, std::nullopt, kDeviceErrorFromResult);
    return failure_result(reason_error(ctx_));
  }
  if (step.get<ServeStep::SyncCancelRequested>() != nullptr)
    return failure_result(BackupError::of(Kind::AbortedByDevice));
  if (const auto* failed = step.get<ServeStep::Failed>()) {
    SessionResult result = failure_result(failed->error);
    // The serve loop's own judgement is carried over in place of the value that failure_result
    // chose.
    result.resumable = failed->resumable;
    return result;
  }
  return failure_result(BackupError::internal("the serve loop ended without a result"));
}

}  // namespace

// Returns nullopt if either half cannot be drawn, so a partly random identifier is not used.
std::optional<std::string> random_guid() {
  auto hi = base::random_u64();
  auto lo = base::random_u64();
  if (!hi || !lo) return std::nullopt;
  // Version 4 in the high nibble of byte 6, variant 10 in the top bits of byte 8.
  std::uint64_t a = (*hi & ~0xF000ULL) | 0x4000ULL;
  // For example, low bits ABCD in the first half become 4BCD, and a top byte FF in the second half
  // becomes BF.
  std::uint64_t b = (*lo & ~(0xC0ULL << 56)) | (0x80ULL << 56);
  // Zero padding keeps the text at 32 uppercase hex digits, without dashes, even when a half
  // begins with zeros.
  return fmt::format("{:016X}{:016X}", a, b);
}

// The session refers to both arguments and does not copy them, so they must outlive this call.
SessionResult run_device_session(AttemptContext& context, const SessionSeams& seams) {
  return DeviceSession(context, seams).run();
}

}  // namespace lk::backup
