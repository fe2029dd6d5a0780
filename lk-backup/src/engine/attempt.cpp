/*
 * Takes one backup attempt from its plan to its outcome: it chooses a base, connects the device if
 * it is still needed, opens the run store, seeds it, runs the device session or completes locally,
 * and then publishes or journals the end. Failures up to the opening of the store are returned as
 * errors; after on_accepted they travel inside the AttemptOutcome. One AttemptContext carries
 * plan, store, counters and mode report through the steps. Each step before the session leaves the
 * optional SessionResult empty to let the next one run; once filled, it skips the remaining work
 * but still passes through the closing steps.
 */
#include "lk/backup/engine/attempt.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "lk/backup/live/live_device.hpp"
#include "lk/backup/live/live_formats.hpp"
#include "lk/backup/live/live_store.hpp"
#include "lk/base/log.hpp"
#include "lk/devicelink/mb2.hpp"
#include "lk/store/journal/state.hpp"

namespace lk::backup {
namespace {

constexpr std::string_view kAttempt = "lk_backup::attempt";

// The order in which the files are reported: each write-ahead log comes right after its database.
constexpr std::array<EarlyReadFile, 5> kEarlyReadOrder = {
    EarlyReadFile::SmsDb, EarlyReadFile::SmsDbWal, EarlyReadFile::AddressBook,
    EarlyReadFile::AddressBookWal, EarlyReadFile::AddressBookImages};

// Describes the plan before any file is reused. seed() later overwrites the method and fills in
// the reused files and bytes with what really happened.
ModeReport initial_mode_report(const RunPlan& plan, const BackupStartParams& request,
                               const RunStore& store) {
  ModeReport report;
  report.reasons = plan.reasons;
  if (plan.base) {
    // A base that is not linkable gives Copy whatever policy was requested.
    const bool copy = request.link_policy == LinkPolicy::Copy || !plan.base->linkable;
    report.base = ModeBase{plan.base->snapshot_id, plan.base->files, plan.base->bytes,
                           copy ? ReuseMethod::Copy : ReuseMethod::Link};
  }
  if (plan.resume)
    report.resume_of =
        ResumeOf{store.previous_run_ids(), store.attempt(), plan.resume->phase_reached};
  report.planned = std::string(wire_word(plan.planned));
  report.requested = request.mode;
  return report;
}

// Credits this attempt with what earlier ones already put in the run folder. The plan must hold a
// resume. With kept_bytes 100, kept_snapshot_only_bytes 20 and reused_bytes 50, bytes_reused grows
// by 150 and bytes_snapshot by 170; when the kept files are skipped, both grow by 50.
void add_resume_counters(AttemptContext& ctx) {
  const auto& resume = *ctx.plan.resume;
  // A settled resume adds nothing at all, not even its reused files.
  if (resume.settled) return;
  Counters& c = ctx.progress.counters;
  // Kept files already marked as counted are left out here while the device part is still to run,
  // but are added when it is over.
  if (!resume.kept_counted || resume.device_part_over()) {
    c.files_reused = sat_add(c.files_reused, resume.kept_files);
    c.bytes_reused = sat_add(c.bytes_reused, resume.kept_bytes);
    c.bytes_snapshot = sat_add(c.bytes_snapshot, resume.kept_bytes);
    c.bytes_snapshot = sat_add(c.bytes_snapshot, resume.kept_snapshot_only_bytes);
  }
  c.files_reused = sat_add(c.files_reused, resume.reused_files);
  c.bytes_reused = sat_add(c.bytes_reused, resume.reused_bytes);
  c.bytes_snapshot = sat_add(c.bytes_snapshot, resume.reused_bytes);
  ctx.progress.mark_changed();
}

// None when seeding succeeded; else the failure that ends the attempt.
std::optional<SessionResult> seed(AttemptContext& ctx) {
  AttemptProgress& progress = ctx.progress;
  enter_phase(progress, Phase::of(RunPhase::Seeding));
  progress.set_activity(Activity::Seeding);
  auto seeded = ctx.run_store->seed_from_base(
      ctx.run_cancel, [&progress](std::uint64_t files, std::uint64_t bytes) {
        LK_TRACE(kAttempt, "seeding", {"files", files}, {"bytes", bytes});
        maybe_report_progress(progress);
      });
  if (!seeded)
    return failure_result(from_store_error_with(ctx.run_cancel, std::move(seeded.error())));
  const std::uint64_t files = seeded->seeded();
  Counters& c = progress.counters;
  c.files_reused = sat_add(c.files_reused, files);
  c.bytes_reused = sat_add(c.bytes_reused, seeded->bytes_reused);
  c.bytes_snapshot = sat_add(c.bytes_snapshot, seeded->bytes_reused);
  // Bytes that belong to the snapshot without counting as reused: 100 reused and 5 of these make
  // bytes_snapshot grow by 105 but bytes_reused by 100.
  c.bytes_snapshot = sat_add(c.bytes_snapshot, seeded->snapshot_only_bytes);
  progress.reuse_method = seeded->method;
  progress.mark_changed();
  if (ctx.mode_report.base) {
    ctx.mode_report.base->reused_files = files;
    ctx.mode_report.base->reused_bytes = seeded->bytes_reused;
    ctx.mode_report.base->method = seeded->method;
  }
  // The second mode report of the attempt: run_accepted sent the planned one, this one carries the
  // method and totals of the finished seeding.
  progress.reporter->on_mode(ctx.mode_report);
  if (progress.changed) report_progress(progress);
  LK_INFO(kAttempt, "seeding done", {"files", files}, {"bytes", seeded->bytes_reused});
  return std::nullopt;
}

void report_seeded_early_reads(AttemptContext& ctx) {
  // Skips describing the files altogether when the reporter has no use for them.
  if (!ctx.progress.reporter->wants_kept_files()) return;
  for (EarlyReadFile kind : kEarlyReadOrder) {
    auto described = ctx.run_store->describe_seeded_file(kind, ctx.run_cancel);
    // A file that cannot be described costs only its report: the attempt goes on, and the other
    // files are still tried.
    if (!described) {
      LK_WARN(kAttempt, "a seeded early-read file could not be described",
              {"file", variant_name(kind)}, {"error", described.error().display()});
      continue;
    }
    // The store had nothing to describe for this kind, which is not an error.
    if (!*described) continue;
    const SeededFile& file = **described;
    report_early_read_file(ctx.progress, kind, file.sha256, file.size, file.host_path,
                           KeptFileSource::Seeded);
  }
}

// Returns nothing for a recorded code of 0, so that callers can take a filled result as a device
// error.
std::optional<FinalResult> recorded_final_result(const AttemptContext& ctx) {
  const auto& recorded = ctx.plan.recorded_final_result;
  if (!recorded || recorded->code == 0) return std::nullopt;
  FinalResult result;
  result.code = recorded->code;
  result.description = recorded->description;
  if (recorded->description)
    result.domain_codes = devicelink::parse_mb_error_codes(*recorded->description);
  return result;
}

// A run journaled complete before its state folder was retired. It is verified again, since
// the folder may have changed while no one held it, and then goes on to publishing.
SessionResult verify_completed_run(AttemptContext& ctx) {
  std::optional<FinalResult> final_result = recorded_final_result(ctx);
  // Read before final_result is moved into finish_attempt below.
  const bool device_error = final_result.has_value();
  SnapshotStatus status = ctx.run_store->read_snapshot_status();
  SessionResult r = finish_attempt(ctx, device_error, std::move(final_result), true, status);
  // The plan's mark is carried over only if the new verification ends in a completed outcome; a
  // run that now fails is not reported as finalized. The plan must hold a finalize part, which
  // run_accepted checks before calling.
  r.finalized_locally =
      ctx.plan.finalize->finalized_locally &&
      (r.outcome == Outcome::Completed || r.outcome == Outcome::CompletedWithDeviceError);
  return r;
}

// Joins the rules that matched into one field, such as "A: 2 files, 10 bytes; B: 1 files, 5
// bytes". Rules without files are left out.
void log_screening_summary(const ScreeningTally& s) {
  std::string rules;
  for (const auto& r : s.rules) {
    if (r.files == 0) continue;
    if (!rules.empty()) rules += "; ";
    rules += fmt::format("{}: {} files, {} bytes", variant_name(r.category), r.files, r.bytes);
  }
  LK_INFO(kAttempt, "screening summary", {"rules", rules}, {"discarded_files", s.discarded_files},
          {"discarded_bytes", s.discarded_bytes}, {"virtual_moves", s.virtual_moves},
          {"virtual_removes", s.virtual_removes});
}

// A file of the device's that the destination failed to put in place (a move refused, an
// upload not landed) is what a later write failure may only follow from: the attempt names that
// first failure as its journal holds it, busy where another program held the file.
void name_first_refusal(const RunStore& store, SessionResult& r) {
  if (r.outcome != Outcome::Failed || !r.error) return;
  if (!r.error->is(BackupError::Kind::DestinationWriteFailed)) return;
  auto refusal = store.first_refusal();
  if (!refusal) return;
  const BackupError first = refusal_error(*refusal);
  const std::string after = r.error->text();
  // The attempt that ended on that failure itself already names it.
  if (after == first.text()) return;
  // Where another program held the file, the kind of the error changes too, from a failed write to
  // a busy destination. With why "X" and a later failure "Y" the text becomes "X; after it: Y".
  if (refusal->held) {
    r.error = BackupError::destination_busy(fmt::format("{}; after it: {}", refusal->why, after));
  } else {
    r.error = BackupError::destination_write_failed(fmt::format("{}; after it: {}", first.text(), after));
  }
}

// Steps from acceptance to the outcome; nothing here is returned as an error.
AttemptOutcome run_accepted(AttemptContext& ctx, const SessionSeams& seams) {
  ctx.progress.reporter->on_mode(ctx.mode_report);
  // When true, the device is not asked for anything more and the run is completed from what the
  // folder and journal hold.
  const bool device_part_over = ctx.plan.resume && ctx.plan.resume->device_part_over();
  const bool finalize = ctx.plan.finalize.has_value();
  if (ctx.plan.resume) add_resume_counters(ctx);

  std::optional<SessionResult> result;
  // A missing store becomes a failed result, so the steps below that need the store are passed
  // over.
  if (!ctx.run_store) {
    result = failure_result(BackupError::internal("the run store was lost"));
  } else if (finalize) {
    // Fills the result, which keeps a completed run from being seeded, prepared or sent to the
    // device again.
    result = verify_completed_run(ctx);
  } else if (ctx.run_store->needs_seeding()) {
    result = seed(ctx);
  }
  // Needed by seeded runs and by resumed ones that need no seeding; skipped after a failed seeding
  // and for a completed run.
  if (!result && ctx.run_store) {
    if (auto prepared = ctx.run_store->prepare_presented_manifest(ctx.run_cancel); !prepared)
      result = failure_result(from_store_error_with(ctx.run_cancel, std::move(prepared.error())));
  }
  if (!result) {
    if (!device_part_over) {
      report_seeded_early_reads(ctx);
      result = run_device_session(ctx, seams);
    } else {
      result = complete_locally(ctx, recorded_final_result(ctx), kDeviceErrorFromResult);
    }
  }
  // Filled on every path: either a step above set it, or one of the two branches just before did.
  SessionResult& r = *result;
  if (ctx.progress.changed) report_progress(ctx.progress);
  // Done before publishing, so a failure of publish itself keeps its own text.
  if (ctx.run_store) name_first_refusal(*ctx.run_store, r);

  std::optional<std::string> resume_token;
  if (ctx.run_store) {
    // begin_publishing is asked only when no cancel has been seen, and its refusal counts as a
    // cancel. It must come before publish, whose effect cannot be taken back.
    RunStore& store = *ctx.run_store;
    // Publishing is the point of no return. A cancel that came before it stops the run, however
    // little was left: the verified run resumes. One that comes after is told it came too late.
    if ((r.outcome == Outcome::Completed || r.outcome == Outcome::CompletedWithDeviceError) &&
        (ctx.cancel.is_cancelled() || !ctx.progress.reporter->begin_publishing())) {
      LK_INFO(kAttempt, "the run was cancelled before it published: it resumes from its journal");
      r.outcome = Outcome::Cancelled;
      r.error = BackupError::cancelled();
      r.resumable = true;
    }
    // Tested again because the block above may have turned the outcome into Cancelled. A failed
    // publish becomes Failed and resumable, and so reaches the journaling of the attempt's end
    // below.
    if (r.outcome == Outcome::Completed || r.outcome == Outcome::CompletedWithDeviceError) {
      if (auto published = store.publish(r.verification); !published) {
        BackupError error = from_store_error_with(ctx.cancel, std::move(published.error()));
        LK_WARN(kAttempt, "the verified run could not be published", {"error", error.display()});
        r.outcome = Outcome::Failed;
        r.error = std::move(error);
        r.resumable = true;
      }
    }
    // Whatever failed, a destination that went away is the failure: the run resumes from its
    // last commit once the folder is back, whose journal the plan then judges (nothing could be
    // written to it since; the end of the attempt is refused with the lock's name gone).
    bool gone = false;
    if (r.outcome == Outcome::Failed && r.error &&
        (r.error->is(BackupError::Kind::DestinationNotFound) || store.destination_gone())) {
      gone = true;
      r.error = BackupError::of(BackupError::Kind::DestinationNotFound);
      r.resumable = true;
      LK_WARN(kAttempt,
              "the destination went away: the run resumes from its last commit once it is back");
    }
    if (r.outcome == Outcome::Failed || r.outcome == Outcome::Cancelled) {
      // Taken after the error may have been replaced by DestinationNotFound, so the journal gets
      // the code that the caller sees.
      const std::string code = r.error ? std::string(r.error->code()) : std::string("failed");
      // Only a verification that failed on the snapshot's own data is journaled as failed: it
      // makes the next run full.
      std::optional<FolderVerification> problems;
      if (r.verification && !r.verification->passed() && r.error &&
          r.error->is(BackupError::Kind::VerificationFailed))
        problems = r.verification;
      // With the destination gone this question is skipped and the run stays resumable; only the
      // attempt cap below can still take that back.
      if (r.resumable && !gone && !store.can_be_resumed()) r.resumable = false;
      // Also where the destination went: what its journal holds counts no fewer attempts.
      if (r.resumable && !store.attempts_left()) {
        r.resumable = false;
        LK_WARN(kAttempt, "the run made its last attempt without progress: it cannot be resumed",
                {"attempts", store::kStalledAttemptCap});
      }
      // A destination that failed (gone, read-only, failing its writes) may refuse this record
      // too: the run then resumes from its last commit, which the next plan judges as it is.
      if (auto ended = store.end_attempt(code, r.resumable, problems); !ended && gone) {
        LK_INFO(kAttempt, "the end of the attempt is not journaled: the destination went away");
      } else if (!ended) {
        LK_WARN(kAttempt, "could not journal the end of the attempt",
                {"error", ended.error().display()});
      }
      // Read last, once every check that can withdraw resumable has run. A published run gets no
      // token.
      if (r.resumable) resume_token = store.resume_token();
    }
  } else {
    // Without a store there is no run folder to resume from.
    r.resumable = false;
  }
  // From here on a Failed result always has an error, and a Cancelled one always has the plain
  // cancel, whatever error the step had left there.
  if (r.outcome == Outcome::Failed && !r.error)
    r.error = BackupError::internal("failed without an error");
  if (r.outcome == Outcome::Cancelled) r.error = BackupError::cancelled();

  log_screening_summary(ctx.screening);
  const auto elapsed =
      std::chrono::duration_cast<std::chrono::milliseconds>(ctx.clock->mono_now() - ctx.started);
  const Counters& c = ctx.progress.counters;
  // A negative difference of, say, -5 ms is reported as 0; cast to unsigned it would turn into a
  // huge number.
  const std::uint64_t elapsed_ms =
      elapsed.count() < 0 ? 0 : static_cast<std::uint64_t>(elapsed.count());
  if (r.error) {
    LK_INFO(kAttempt, "backup attempt ended", {"outcome", variant_name(r.outcome)},
            {"error", r.error->code()}, {"files_received", c.files_received},
            {"files_kept", c.files_kept}, {"files_discarded", c.files_discarded},
            {"files_failed", c.files_failed}, {"elapsed_ms", elapsed_ms});
  } else {
    LK_INFO(kAttempt, "backup attempt ended", {"outcome", variant_name(r.outcome)},
            {"files_received", c.files_received}, {"files_kept", c.files_kept},
            {"files_discarded", c.files_discarded}, {"files_failed", c.files_failed},
            {"elapsed_ms", elapsed_ms});
  }
  // Must come before the timings are copied below, so that the last phase's time is among them.
  close_phase_timing(ctx.progress);

  AttemptOutcome out;
  if (ctx.screening.any()) out.screening = ctx.screening;
  out.mode = ctx.mode_report;
  out.profile = std::string(kScreeningProfile);
  out.durations = ctx.progress.timings;
  out.data_root = ctx.snapshot_dir;
  out.device_error = r.final_result;
  out.snapshot_state = r.snapshot_state;
  // Sent only with a resumable outcome.
  if (r.resumable) out.resume_token = std::move(resume_token);
  out.verification = r.verification;
  out.error = r.error;
  out.counters = c;
  // The totals of the whole run: what the store brought from earlier attempts plus this attempt's
  // own counters.
  out.total = ctx.initial_counters.plus(c);
  out.finalized_locally = r.finalized_locally;
  out.resumable = r.resumable;
  out.device_is_full_backup = r.device_is_full_backup;
  out.outcome = r.outcome;
  out.detach_evidence = r.detach_evidence;
  out.setup_step = r.setup_step;
  return out;
}

}  // namespace

// Runs an attempt over any set of ports, which lets other implementations stand in for the live
// ones. An error returned here means that the attempt was never accepted; once on_accepted has
// been called, the result is always an AttemptOutcome.
Result<AttemptOutcome, BackupError> run_attempt_on(AttemptPorts ports,
                                                   const BackupStartParams& request,
                                                   RunReporter& reporter,
                                                   const wire::CancelToken& cancel,
                                                   const AttemptEnvironment& environment) {
  auto clock = environment.clock ? environment.clock : Clock::real();
  if (cancel.is_cancelled()) return make_unexpected(error_for_cancel_reason(cancel.reason()));
  // The plan comes before the connection because it tells whether a device is needed at all.
  auto plan = ports.store->select_base(request, cancel);
  if (!plan) return make_unexpected(std::move(plan.error()));
  const bool device_part_over =
      plan->finalize || (plan->resume && plan->resume->device_part_over());
  if (!device_part_over) {
    // Connecting before open_run means that an unreachable device fails the call before the run
    // folder is opened and an attempt journaled in it.
    if (auto connected = ports.device->connect(request.udid, cancel); !connected)
      return make_unexpected(std::move(connected.error()));
  }
  // Connecting may have taken a while; this is the last look at the cancel before the run is
  // opened.
  if (cancel.is_cancelled()) return make_unexpected(error_for_cancel_reason(cancel.reason()));
  auto opened = ports.store->open_run(request, *plan, cancel);
  if (!opened) return make_unexpected(std::move(opened.error()));
  std::unique_ptr<RunStore> store = std::move(*opened);

  // Copied out now, since the plan is moved into the context further down.
  const std::string planned(wire_word(plan->planned));
  reporter.on_accepted(planned, store->resume_token(), store->attempt());

  AttemptProgress progress(reporter, planned, store->attempt(), request.progress_interval_ms, clock,
                           environment.tuning);
  // The mode report and the snapshot folder are read while the plan and the store are still held
  // here; the context takes both over, and they must not be used after that.
  ModeReport mode = initial_mode_report(*plan, request, *store);
  std::string snapshot_dir = store->snapshot_dir();
  AttemptContext ctx(std::move(progress), std::move(*plan), std::move(mode),
                     std::move(snapshot_dir), ports, request, cancel, std::move(store), clock,
                     environment.tuning);
  return run_accepted(ctx, environment.seams);
}

// The live ports are locals that AttemptPorts only points to. They stay alive because
// run_attempt_on returns its finished outcome before they go out of scope.
Result<AttemptOutcome, BackupError> run_attempt(const EngineParts& parts,
                                                const BackupStartParams& request,
                                                RunReporter& reporter,
                                                const wire::CancelToken& cancel) {
  live::LiveDevice device(usbmux::MuxClient{parts.mux}, parts.tls);
  live::LiveStorePort store(parts.fs, parts.engine_version, parts.base_cache);
  live::LiveFormats formats(request.udid, request.info_plist);
  return run_attempt_on(AttemptPorts{&device, &store, &formats}, request, reporter, cancel);
}

}  // namespace lk::backup
