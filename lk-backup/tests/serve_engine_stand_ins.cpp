// Stand-ins for the engine core's functions that the serve tests call but whose
// implementations have not landed yet (progress, writer channel helpers, a few
// makers). Each is weak: once the core's own definitions are linked they win.
// Delete this file when the core's progress.cpp, writer.cpp and errors.cpp are
// merged.
#include <fmt/format.h>

#include "lk/backup/engine/progress.hpp"
#include "lk/backup/engine/writer.hpp"
#include "lk/base/text.hpp"

// Goes on definitions with external linkage. One written here without it would clash with the
// core's strong definition as a duplicate symbol at link time; the helpers in the unnamed
// namespaces are local to this translation unit and need no mark.
#define LK_WEAK __attribute__((weak))

namespace lk::backup {

namespace {
class RealClock final : public Clock {
 public:
  base::Instant mono_now() const override { return base::MonoClock::now(); }
  base::SystemTime system_now() const override { return base::SystemTime::now(); }
};
}  // namespace

LK_WEAK std::shared_ptr<const Clock> Clock::real() { return std::make_shared<RealClock>(); }

// The reporter is kept as a pointer, so it must outlive this object. The interval is raised to the
// tuning's minimum, so an interval_ms of 0 still gives that minimum, and a null clock falls back
// to the real one.
LK_WEAK AttemptProgress::AttemptProgress(RunReporter& r, std::string m, std::uint32_t a,
                                         std::uint64_t interval_ms, std::shared_ptr<const Clock> c,
                                         EngineTuning t)
    : report_interval(
          std::max<nanoseconds>(std::chrono::milliseconds(interval_ms), t.min_report_interval)),
      reporter(&r),
      mode(std::move(m)),
      attempt(a),
      clock(c ? std::move(c) : Clock::real()),
      tuning(t) {
  // Reads the member clock, because the initializer list may already have moved from the parameter
  // c, leaving it empty.
  phase_started = clock->mono_now();
  last_activity_at = clock->system_now();
}

// Setting the same activity again leaves changed alone, so a repeated call doesn't make a report
// due.
LK_WEAK void AttemptProgress::set_activity(Activity next) {
  if (activity != next) {
    activity = next;
    changed = true;
  }
}

namespace {
// These two phases stand outside the rank order: enter_phase shows them without raising
// highest_rank, so the phase that a prompt interrupted can be entered again afterwards.
bool passcode(RunPhase p) {
  return p == RunPhase::WaitingForPasscode || p == RunPhase::PasscodeAccepted;
}
// Updates the phase and its start time before calling the reporter, and leaves highest_rank and
// entered to general.
void make_current(AttemptProgress& p, const Phase& phase) {
  p.phase = phase;
  p.phase_started = p.now();
  p.reporter->on_phase(phase, p.attempt);
}
// The phase must have a rank, since the result of phase_rank is dereferenced unchecked;
// enter_phase sends the passcode phases elsewhere first. The first ranked phase sets highest_rank
// outright, and later ones can raise it but not lower it.
void general(AttemptProgress& p, const Phase& phase) {
  const auto rank = *phase_rank(phase.kind);
  p.highest_rank = p.entered ? std::max(p.highest_rank, rank) : rank;
  p.entered = true;
  make_current(p, phase);
}
}  // namespace

// Ranked phases move forward: one that isn't above highest_rank is dropped, except that an equal
// rank may return from a passcode phase. With highest_rank at 5, a prompt can be shown and rank 5
// entered again, while rank 4 is still ignored. Passcode phases are themselves ignored once a
// ranked phase of 7 or more has been entered.
LK_WEAK void enter_phase(AttemptProgress& p, const Phase& phase) {
  // A copy, so the tests below still compare against the old phase after make_current has replaced
  // p.phase.
  const auto cur = p.phase;
  if (passcode(phase.kind)) {
    if (p.entered && p.highest_rank >= 7) return;
  } else if (p.entered) {
    const auto rank = *phase_rank(phase.kind);
    if (!(rank > p.highest_rank || (cur && passcode(cur->kind) && rank == p.highest_rank))) return;
  }
  if (cur && cur->kind == phase.kind) {
    // A repeated prompt is reported again when its password_protected value differs; an identical
    // repeat falls through to the return.
    if (phase.kind == RunPhase::WaitingForPasscode &&
        cur->password_protected != phase.password_protected)
      make_current(p, phase);
    if (phase.kind == RunPhase::Negotiated && cur->protocol_version != phase.protocol_version)
      general(p, phase);
    return;
  }
  if (passcode(phase.kind)) return make_current(p, phase);
  // Work that resumes while the prompt is still showing implies that the passcode was entered, so
  // the reporter first gets PasscodeAccepted and then the new phase, and doesn't see the prompt
  // left open.
  if ((phase.kind == RunPhase::DeviceDeciding || phase.kind == RunPhase::Receiving ||
       phase.kind == RunPhase::Moving) &&
      cur && cur->kind == RunPhase::WaitingForPasscode)
    make_current(p, Phase::of(RunPhase::PasscodeAccepted));
  general(p, phase);
}

// Sends without checking whether a report is due; the two functions below do that. Stamping
// last_report and clearing changed here restarts the interval for both.
LK_WEAK void report_progress(AttemptProgress& p) {
  ProgressSnapshot s;
  s.percent = p.percent;
  s.device_percent_raw = p.device_percent_raw;
  s.counters = p.counters;
  s.mode = p.mode;
  s.free_bytes = p.free_bytes;
  s.activity = p.activity;
  p.reporter->on_progress(s);
  p.last_report = p.now();
  p.changed = false;
}

// Reports the first time, then on a change once report_interval has passed, and without any change
// once the heartbeat has passed. Testing last_report first keeps the later dereferences valid.
LK_WEAK void maybe_report_progress(AttemptProgress& p) {
  const auto now = p.now();
  if (!p.last_report || (p.changed && now - *p.last_report >= p.report_interval) ||
      now - *p.last_report >= p.tuning.progress_heartbeat)
    report_progress(p);
}

// Has no heartbeat: without a change nothing is sent, not even a first report.
LK_WEAK void maybe_report_after_message(AttemptProgress& p) {
  if (!p.changed) return;
  if (!p.last_report || p.now() - *p.last_report >= p.report_interval) report_progress(p);
}

// The total stops at its maximum instead of wrapping. Even n = 0 refreshes the activity time and
// marks a change.
LK_WEAK void record_received_bytes(AttemptProgress& p, std::uint64_t n) {
  p.counters.bytes_received = sat_add(p.counters.bytes_received, n);
  p.last_activity_at = p.clock->system_now();
  p.changed = true;
}

LK_WEAK void report_early_read_file(AttemptProgress& p, EarlyReadFile kind, const Sha256& sha256,
                                    std::uint64_t size, std::string host_path,
                                    KeptFileSource source) {
  // Leaves before counting, so reads made while the reporter declines kept files don't appear in a
  // later count.
  if (!p.reporter->wants_kept_files()) return;
  auto& count = p.early_read_counts[static_cast<std::size_t>(kind)];
  // Raised before the report is built, so the number sent includes this read; it stays at
  // UINT32_MAX instead of wrapping to 0.
  if (count != UINT32_MAX) ++count;
  p.reporter->on_kept_file(
      KeptFileReport{sha256, std::move(host_path), size, p.attempt, count, source, kind});
}

LK_WEAK Result<void, BackupError> send_writer_command(const WriterSender& sender,
                                                      WriterCommand command) {
  if (!sender.send(std::move(command)))
    return make_unexpected(BackupError::internal("the writer thread ended unexpectedly"));
  return {};
}

// An empty optional means that the slice ran out with the writer still there, so the caller may
// wait again. Any receive error other than a timeout becomes the same internal error that
// send_writer_command gives.
LK_WEAK Result<std::optional<WriterEvent>, BackupError> recv_writer_answer(WriterReceiver& events,
                                                                           nanoseconds slice) {
  auto got = events.recv_for(slice);
  if (auto* e = std::get_if<WriterEvent>(&got)) return std::optional<WriterEvent>(std::move(*e));
  if (std::get<base::RecvError>(got) == base::RecvError::Timeout)
    return std::optional<WriterEvent>();
  return make_unexpected(BackupError::internal("the writer thread ended unexpectedly"));
}

LK_WEAK base::FmtResult WriterEvent::describe(base::Formatter& f) const {
  return f.write("WriterEvent");
}

LK_WEAK Notice Notice::purge_requested(std::optional<std::uint64_t> bytes) {
  auto n = of(NoticeKind::PurgeRequested);
  n.bytes = bytes;
  return n;
}
LK_WEAK Notice Notice::unknown_message(std::string name) {
  auto n = of(NoticeKind::UnknownMessage);
  n.name = std::move(name);
  return n;
}
LK_WEAK Notice Notice::path_rejected(std::string path, std::string reason) {
  auto n = of(NoticeKind::PathRejected);
  n.path = std::move(path);
  n.reason = std::move(reason);
  return n;
}
LK_WEAK Notice Notice::file_failed(std::string path, std::string reason) {
  auto n = of(NoticeKind::FileFailed);
  n.path = std::move(path);
  n.reason = std::move(reason);
  return n;
}

LK_WEAK void ScreeningTally::keep(ScreeningCategory category, std::uint64_t bytes) {
  auto& r = rules[static_cast<std::size_t>(category)];
  r.files = sat_add(r.files, 1);
  r.bytes = sat_add(r.bytes, bytes);
}
LK_WEAK bool ScreeningTally::any() const {
  if (discarded_files || discarded_bytes || virtual_moves || virtual_removes) return true;
  // Looking at files is enough, because keep raises files on each call, even for a file of 0
  // bytes.
  for (const auto& r : rules)
    if (r.files) return true;
  return false;
}

LK_WEAK BackupError BackupError::protocol_error(std::string text) {
  BackupError e(Kind::ProtocolError);
  e.text_ = std::move(text);
  return e;
}
LK_WEAK BackupError BackupError::internal(std::string text) {
  BackupError e(Kind::Internal);
  e.text_ = std::move(text);
  return e;
}
LK_WEAK BackupError BackupError::destination_busy(std::string path) {
  BackupError e(Kind::DestinationBusy);
  e.text_ = std::move(path);
  return e;
}
LK_WEAK BackupError BackupError::destination_write_failed(std::string text) {
  BackupError e(Kind::DestinationWriteFailed);
  e.text_ = std::move(text);
  return e;
}
LK_WEAK BackupError BackupError::critical_space(std::uint64_t free) {
  BackupError e(Kind::CriticalSpace);
  e.free_bytes_ = free;
  return e;
}
LK_WEAK BackupError BackupError::encryption_enabled(std::string_view stage) {
  BackupError e(Kind::EncryptionEnabled);
  e.stage_ = stage;
  return e;
}
// What text_ holds depends on the kind: for DestinationBusy it is the bare path, which the default
// case returns with no words around it. For CriticalSpace and EncryptionEnabled the sentence is
// built from their own fields.
LK_WEAK std::string BackupError::display() const {
  switch (kind_) {
    case Kind::ProtocolError:
      return "protocol error: " + text_;
    case Kind::Internal:
      return "internal error: " + text_;
    case Kind::CriticalSpace:
      return fmt::format("the destination is almost full ({} bytes free)", free_bytes_);
    case Kind::EncryptionEnabled:
      return fmt::format("backup encryption is on ({})", stage_);
    case Kind::Cancelled:
      return "cancelled";
    default:
      return text_;
  }
}
// Prints the kind's name with the text quoted, as in ProtocolError("stream desynchronised: x");
// kinds without a form of their own print their display text.
LK_WEAK base::FmtResult BackupError::describe(base::Formatter& f) const {
  switch (kind_) {
    case Kind::ProtocolError:
      return f.write(fmt::format("ProtocolError({})", base::quoted(text_)));
    case Kind::Internal:
      return f.write(fmt::format("Internal({})", base::quoted(text_)));
    default:
      return f.write(display());
  }
}

}  // namespace lk::backup
