// The handlers of "backup.plan", "backup.start" and "backup.discard".
#include <fmt/format.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#include <unicode/uchar.h>

#include "handlers_internal.hpp"
#include "lk/backup/live/live_store.hpp"
#include "lk/base/log.hpp"
#include "lk/base/text.hpp"
#include "lk/sidecar/admission.hpp"
#include "lk/sidecar/convert.hpp"
#include "lk/sidecar/plan.hpp"
#include "lk/sidecar/results.hpp"
#include "lk/sidecar/run_events.hpp"

namespace lk::sidecar::handlers {

namespace {

constexpr std::string_view kTarget = "lk_sidecar::dispatch";
constexpr std::uint64_t kLeastProgressIntervalMs = 100;

// Empty, or white space only by the Unicode White_Space property.
bool is_blank(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp = base::next_code_point(text, pos);
    if (!u_isUWhiteSpace(static_cast<UChar32>(cp))) return false;
  }
  return true;
}

// The udid becomes a folder under the destination: it must be one plain, safe name.
std::optional<ErrorBody> unsafe_udid(std::string_view udid) {
  auto named = backup::live::check_udid_folder_name(udid);
  if (named) return std::nullopt;
  return invalid_request(named.error(), "udid");
}

// Counts a run whose end is still being reported, so that a waiting shutdown sees it.
struct RunsEnding {
  explicit RunsEnding(Shared& s) : shared(s) { shared.runs_ending.fetch_add(1); }
  ~RunsEnding() { shared.runs_ending.fetch_sub(1); }
  RunsEnding(const RunsEnding&) = delete;
  RunsEnding& operator=(const RunsEnding&) = delete;
  Shared& shared;
};

// Hands the allocator's free memory back to the system when it goes out of scope.
struct GiveBackMemory {
  GiveBackMemory() = default;
  ~GiveBackMemory() {
#if defined(__GLIBC__)
    (void)::malloc_trim(0);
#endif
  }
  GiveBackMemory(const GiveBackMemory&) = delete;
  GiveBackMemory& operator=(const GiveBackMemory&) = delete;
};

// Checks of "backup.start" before anything is touched, in the order the host is told of.
std::optional<ErrorBody> start_refusal(const BackupStartParams& p) {
  if (is_blank(p.run_id) || is_blank(p.udid) || is_blank(p.snapshot_path))
    return invalid_request("runId, udid and snapshotPath are required", "missing_field");
  if (p.layout == FolderLayout::Flat)
    return invalid_request("layout \"flat\" is reserved and not supported in protocol 1.0",
                           "layout");
  if (p.screening.profile != backup::kScreeningProfile)
    return invalid_request("unknown screening profile", "screening_profile");
  if (p.newest_complete_at && !base::parse_timestamp(*p.newest_complete_at))
    return invalid_request("invalid newestCompleteAt", "time");
  // A token continues a run folder; these two modes only ever start a new one.
  if (p.resume_token &&
      (p.mode == backup::RequestedMode::Full || p.mode == backup::RequestedMode::Incremental))
    return invalid_request(fmt::format("mode \"{}\" cannot continue a run: with a resume token "
                                       "the mode is \"resume\" or \"auto\"",
                                       backup::wire_word(p.mode)),
                           "mode");
  return unsafe_udid(p.udid);
}

}  // namespace

HandlerResult backup_plan(Shared& shared, const BackupPlanParams& p,
                          const wire::CancelToken& token) {
  if (p.screening.profile != backup::kScreeningProfile)
    return invalid_request("unknown screening profile", "screening_profile");
  if (p.snapshot_path) {
    if (auto refused = unsafe_udid(p.udid)) return std::move(*refused);
  }
  auto decision = shared.registry->backend().plan_backup(p, token);
  if (!decision) return std::move(decision.error());
  return plan_result_json(std::move(*decision));
}

HandlerResult backup_start(Shared& shared, const BackupStartParams& p, const Ticket& ticket,
                           const wire::CancelToken& token) {
  if (auto refused = start_refusal(p)) {
    attach_udid(*refused, p.udid);
    (void)answer_request(shared, ticket, std::move(*refused));
    return std::nullopt;
  }

  StartRequest request{p, std::nullopt};
  request.params.progress_interval_ms =
      std::max(request.params.progress_interval_ms, kLeastProgressIntervalMs);
  if (p.newest_complete_at)
    request.newest_complete_at = base::parse_timestamp(*p.newest_complete_at);

  // A device that cannot be found does not stop the run: the engine decides what that means.
  std::optional<DeviceId> device_id;
  if (auto device = shared.registry->resolve_device(p.udid, token))
    device_id = device->device_id.value;

  auto seal = std::make_shared<RunSeal>();
  auto admission = admit_run(shared.registry,
                             ActiveRun{p.run_id, p.udid, p.snapshot_path, token, device_id, seal});
  if (!admission) {
    (void)answer_request(shared, ticket, std::move(admission.error()));
    return std::nullopt;
  }

  base::log::Span span;
  if (base::log::enabled(base::log::Level::Info)) span = base::log::make_span("run", kTarget, {});
  RunEvents events(shared.shared_from_this(), ticket, p.run_id, p.report_kept_files, span, seal);

  std::optional<Result<backup::AttemptOutcome, backup::BackupError>> ended;
  bool panicked = false;
  {
    std::optional<base::log::SpanGuard> entered;
    if (span) entered.emplace(span);
    try {
      ended = shared.registry->backend().start_backup(request, events, token);
    } catch (...) {
      panicked = true;  // what it carried is not read
    }
  }

  RunsEnding ending(shared);
  // A run's state is gone now; what the allocator still holds of it goes back to the system,
  // so that the next run of a long-lived process starts from what it needs. After the run's
  // end is reported: handing back a large heap takes a while, and the host need not wait.
  GiveBackMemory give_back;
  admission->release();
  const std::optional<Accepted> accepted = events.accepted();

  if (panicked) {
    shared.panicked.exchange(true);
    ErrorBody body = error_body(ErrorCode::Internal, "the sidecar panicked during the backup",
                                udid_detail(p.udid));
    if (accepted)
      events.finish(finished_from_error(request, *accepted, std::move(body)), nullptr);
    else
      (void)answer_request(shared, ticket, std::move(body));
    return std::nullopt;
  }
  if (!*ended) {
    const backup::BackupError& e = ended->error();
    if (accepted)
      events.finish(finished_from_error(request, *accepted, convert_error(e, p.udid)), nullptr);
    else
      (void)answer_request(shared, ticket, convert_error(unaccepted_run_error(e, token), p.udid));
    return std::nullopt;
  }
  const backup::AttemptOutcome& outcome = **ended;
  if (accepted) {
    events.finish(finished_from_outcome(outcome, p.udid), &outcome);
  } else if (outcome.error) {
    (void)answer_request(shared, ticket,
                         convert_error(unaccepted_run_error(*outcome.error, token), p.udid));
  } else {
    (void)answer_request(
        shared, ticket,
        error_body(ErrorCode::Internal, "the engine ended without accepting the run"));
  }
  return std::nullopt;
}

HandlerResult backup_discard(Shared& shared, const BackupDiscardParams& p,
                             const wire::CancelToken& token) {
  if (auto run = shared.registry->active_run();
      run && normalize_folder_path(run->snapshot_path) == normalize_folder_path(p.snapshot_path))
    return error_body(ErrorCode::BusyBackupRunning, "a backup of this folder is running");
  auto removed = shared.registry->backend().discard_run(p, token);
  if (!removed) return std::move(removed.error());
  return discard_result_json(*removed);
}

}  // namespace lk::sidecar::handlers
