// The end of a run as the host reads it in "backup.finished".
#include <limits>

#include "lk/base/text.hpp"
#include "lk/sidecar/convert.hpp"
#include "lk/sidecar/run_events.hpp"

namespace lk::sidecar {

namespace {

// Whole milliseconds, rounded down: 1,999,999 ns gives 1. A zero or negative duration gives 0
// before the cast, which would turn a negative count into a huge one.
std::uint64_t millis_saturating(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  return static_cast<std::uint64_t>(d.count()) / 1000000u;
}

// Looked up by the numeric value of a tally's category, so the order must follow that enum and
// each category needs its entry.
constexpr std::string_view kCategoryCodes[] = {"K1", "K2", "K3", "K4", "K5"};

}  // namespace

// Extends an existing detail object only; an error without one stays as it is. A token held by a
// run that is not resumable is left out.
void add_resume_detail(ErrorBody& body, bool resumable, const std::optional<std::string>& token) {
  if (!body.detail || !body.detail->is_object()) return;
  (*body.detail)["resumable"] = resumable;
  if (resumable && token) (*body.detail)["resumeToken"] = *token;
}

// Either slash counts as a separator on both platforms, so "/b" and "/b/" with "u1" both give
// "/b/u1" on POSIX.
std::string join_data_root(std::string_view folder, std::string_view udid) {
  std::string root(folder);
#ifdef _WIN32
  constexpr char kSeparator = '\\';
#else
  constexpr char kSeparator = '/';
#endif
  if (root.empty() || (root.back() != '/' && root.back() != '\\')) root += kSeparator;
  root += udid;
  return root;
}

BackupFinished finished_from_outcome(const backup::AttemptOutcome& o, const std::string& udid) {
  using backup::Outcome;
  BackupFinished f;
  f.outcome = o.outcome;
  // The outcome's own error wins. Failed and Cancelled get a substitute when they bring none, so
  // neither reaches the host without an error.
  if (o.error) {
    f.error = convert_error(*o.error, udid);
  } else if (o.outcome == Outcome::Failed) {
    f.error = convert_error(backup::BackupError::internal("the run failed without an error"), udid);
  } else if (o.outcome == Outcome::Cancelled) {
    f.error = convert_error(backup::BackupError::cancelled(), udid);
  }
  if (f.error) {
    add_resume_detail(*f.error, o.resumable, o.resume_token);
    // Checked again because add_resume_detail returns quietly when there is no detail object to
    // extend.
    if (f.error->detail && f.error->detail->is_object()) {
      if (o.setup_step) (*f.error->detail)["step"] = std::string(backup::wire_word(*o.setup_step));
      if (o.detach_evidence)
        (*f.error->detail)["evidence"] = std::string(backup::wire_word(*o.detach_evidence));
    }
  }
  // A device code of 0 is not reported as an error; a missing description becomes an empty string.
  if (o.device_error && o.device_error->code != 0)
    f.device_error =
        DeviceError{o.device_error->code, o.device_error->description.value_or(std::string()),
                    "MBErrorDomain", o.device_error->domain_codes};
  f.snapshot_state = o.snapshot_state;
  f.device_is_full_backup = o.device_is_full_backup;
  // Finalizing on the host takes precedence over the outcome. A run that neither side finalized
  // leaves the field untouched.
  if (o.finalized_locally)
    f.finalized_by = FinalizedBy::Host;
  else if (o.outcome == Outcome::Completed || o.outcome == Outcome::CompletedWithDeviceError)
    f.finalized_by = FinalizedBy::Device;
  f.mode = o.mode;
  f.counters = FinishedCounters{o.counters, o.total};
  f.verification = o.verification;
  f.resumable = o.resumable;
  if (o.resumable) f.resume_token = o.resume_token;
  f.keep_list = o.profile;
  // Keyed by name; a name met again keeps its later figure.
  for (const auto& d : o.durations) f.durations[d.phase] = millis_saturating(d.duration);
  f.data_root = base::sanitize_utf8(o.data_root);
  if (o.screening) {
    ScreeningSummary s;
    for (const auto& tally : o.screening->rules)
      s.rules[std::string(kCategoryCodes[static_cast<std::size_t>(tally.category)])] =
          FilesBytes{tally.files, tally.bytes};
    s.discarded = FilesBytes{o.screening->discarded_files, o.screening->discarded_bytes};
    s.virtual_moves = o.screening->virtual_moves;
    s.virtual_removes = o.screening->virtual_removes;
    f.screening = std::move(s);
  }
  return f;
}

// Reuses finished_from_outcome by describing the run as a resumable failure that has no error in
// it.
BackupFinished finished_from_error(const StartRequest& request, const Accepted& accepted,
                                   ErrorBody error) {
  // Must happen here: the call below adds resume details only to the error it makes up itself.
  add_resume_detail(error, true, accepted.resume_token);
  backup::AttemptOutcome o;
  o.outcome = backup::Outcome::Failed;
  o.resumable = true;
  o.resume_token = accepted.resume_token;
  o.mode.requested = request.params.mode;
  o.mode.planned = accepted.planned;
  o.profile = std::string(backup::kScreeningProfile);
  o.data_root = join_data_root(request.params.snapshot_path, request.params.udid);
  BackupFinished f = finished_from_outcome(o, request.params.udid);
  // Replaces the made-up internal error with the caller's, which already carries the resume
  // details.
  f.error = std::move(error);
  return f;
}

}  // namespace lk::sidecar
