/*
 * Turns what a backup run reports into events on the output queue, in an order a client can rely
 * on. Until on_accepted has answered the request, events are held back; that call sends the
 * answer, then the held events, and later ones go straight out. finish sends the closing event and
 * shuts the stream, after which reports are dropped. Reports may come from several threads, so the
 * state and each push are guarded by m_, which makes the order of taking the lock the order in the
 * queue. Shared's suppress_run_events flag silences the events altogether.
 */
#include "lk/sidecar/run_events.hpp"

#include <algorithm>
#include <array>

#include "lk/base/bytes.hpp"
#include "lk/base/text.hpp"
#include "lk/base/time.hpp"

namespace lk::sidecar {

namespace {

constexpr std::string_view kTarget = "lk_sidecar::dispatch";

// A path and its id belong together: a changed path needs a newly computed file_id.
struct EarlyReadRow {
  std::string_view relative_path;
  std::string_view file_id;  // SHA-1 of "HomeDomain-" and the path
};

// In the order of EarlyReadFile.
constexpr std::array<EarlyReadRow, 5> kEarlyRead{{
    {"Library/SMS/sms.db", "3d0d7e5fb2ce288813306e4d4636395e047a3d28"},
    {"Library/SMS/sms.db-wal", "cd47480f213dba9bc38ee792775d17e3f5a73a59"},
    {"Library/AddressBook/AddressBook.sqlitedb", "31bb7ba8914766d4ba40d6dfb6113c8b614be442"},
    {"Library/AddressBook/AddressBook.sqlitedb-wal", "a9aaf31e300bbb71f1602c65e27a29a6c85f98f8"},
    {"Library/AddressBook/AddressBookImages.sqlitedb", "cd6702cea29fe89cf280a76794405adb17f9a0ee"},
}};

bool is_progress(const Event& e) { return e.kind() == EventKind::BackupProgress; }

}  // namespace

base::FmtResult Accepted::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "Accepted")
      .field("planned", planned)
      .field("resume_token", resume_token)
      .finish();
}

base::FmtResult RunState::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "RunState")
      .field("accepted", accepted)
      .field("buffered", buffered)
      .field("finished", finished)
      .finish();
}

RunEvents::RunEvents(std::shared_ptr<Shared> shared, Ticket ticket, std::string run_id,
                     bool report_kept_files, base::log::Span span, std::shared_ptr<RunSeal> seal)
    : span_(std::move(span)),
      ticket_(std::move(ticket)),
      run_id_(std::move(run_id)),
      shared_(std::move(shared)),
      report_kept_files_(report_kept_files),
      seal_(std::move(seal)) {}

base::FmtResult RunEvents::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "RunEvents")
      .field("shared", base::Bare{"Shared"})
      .field("ticket", ticket_)
      .field("run_id", run_id_)
      .field("state", base::DescribeWith{[this](base::Formatter& g) {
               // Describing must not wait: if the lock is held elsewhere, the state prints as
               // <locked> and the log line still gets written.
               std::unique_lock lk(m_, std::try_to_lock);
               if (!lk.owns_lock()) return g.write("<locked>");
               return state_.describe(g);
             }})
      .field("span", base::Bare{span_ ? "Some(run)" : "None"})
      .field("report_kept_files", report_kept_files_)
      .finish();
}

// The caller must hold m_. Once the run is finished or events are suppressed, the event is dropped
// without notice.
void RunEvents::push_locked(Event event) {
  if (state_.finished || shared_->suppress_run_events.load()) return;
  if (!state_.accepted) {
    // Progress events replace one another, so the newest is enough and the buffer does not grow
    // with them. With [phase, progress 1, notice] held, progress 2 leaves [phase, notice, progress
    // 2]. Other kinds are all kept, in order.
    if (is_progress(event)) std::erase_if(state_.buffered, is_progress);
    state_.buffered.push_back(std::move(event));
    return;
  }
  shared_->sink.push(Outgoing::event(std::move(event), run_id_));
}

void RunEvents::emit(Event event) {
  std::lock_guard lk(m_);
  push_locked(std::move(event));
}

void RunEvents::on_accepted(std::string_view planned, std::string_view resume_token,
                            std::uint32_t attempt) {
  std::lock_guard lk(m_);
  // The request gets one answer, so a repeated call changes nothing.
  if (state_.accepted) return;
  // Must be set before the held events are released, or push_locked would put them back into the
  // buffer.
  state_.accepted = Accepted{std::string(planned), std::string(resume_token)};
  base::Json result = base::Json::object();
  result["accepted"] = true;
  result["attempt"] = attempt;
  // The answer carries the word after a pass through the enum, while state_ keeps the text as it
  // was given.
  result["planned"] = std::string(wire_word(planned_from_word(planned)));
  result["resumeToken"] = std::string(resume_token);
  (void)answer_request(*shared_, ticket_, std::move(result));
  if (span_) base::log::record(span_, {{"run_id", run_id_}});
  // Released within this lock hold: an event reported meanwhile on another thread waits for
  // the lock, so it can neither overtake the held-back ones nor be replaced by an older
  // progress among them.
  std::vector<Event> held = std::move(state_.buffered);
  // A moved-from vector is valid but its content is unspecified; clearing makes it surely empty.
  state_.buffered.clear();
  for (auto& e : held) push_locked(std::move(e));
}

void RunEvents::on_phase(const backup::Phase& phase, std::uint32_t attempt) {
  BackupPhase p;
  p.phase = phase.kind;
  p.attempt = attempt;
  // These two fields are filled for the one phase they belong to; in other phases they keep their
  // defaults.
  if (phase.kind == RunPhase::Negotiated) p.protocol_version = phase.protocol_version;
  if (phase.kind == RunPhase::WaitingForPasscode) p.password_protected = phase.password_protected;
  emit(Event(std::move(p)));
}

void RunEvents::on_mode(const backup::ModeReport& report) { emit(Event(report)); }

void RunEvents::on_progress(const backup::ProgressSnapshot& s) {
  BackupProgress p;
  p.attempt = s.attempt;
  p.mode = planned_from_word(s.mode);
  p.percent = s.percent;
  p.device_percent_raw = s.device_percent_raw;
  p.counters = s.counters;
  p.reuse_method = s.reuse_method;
  p.required_seen = s.required_seen;
  p.throughput_bps = s.throughput_bps;
  p.last_activity_at = base::format_timestamp(s.last_activity_at);
  if (s.last_file_at) p.last_file_at = base::format_timestamp(*s.last_file_at);
  p.activity = s.activity;
  p.free_bytes = s.free_bytes;
  emit(Event(std::move(p)));
}

void RunEvents::on_notice(const backup::Notice& n) {
  // Kinds that carry no data send this empty object, so detail is an object for every notice.
  base::Json detail = base::Json::object();
  switch (n.kind) {
    case NoticeKind::PurgeRequested:
      // A missing size is sent as null here, whereas Promoted below sends 0 for it.
      detail["bytes"] = n.bytes ? base::Json(*n.bytes) : base::Json(nullptr);
      break;
    case NoticeKind::UnknownMessage:
      detail["name"] = n.name;
      break;
    case NoticeKind::PathRejected:
    case NoticeKind::FileFailed:
      detail["path"] = n.path;
      detail["reason"] = n.reason;
      break;
    case NoticeKind::Promoted:
      detail["files"] = n.files;
      detail["bytes"] = n.bytes.value_or(0);
      break;
    case NoticeKind::RuleMismatch:
      detail["fileId"] = n.file_id;
      break;
    case NoticeKind::SyncSuspendRequested:
    case NoticeKind::SyncResumeRequested:
    case NoticeKind::BackupDomainChanged:
    case NoticeKind::CertificateMismatch:
    case NoticeKind::SnapshotRetry:
      break;
  }
  emit(Event(BackupNotice{n.kind, std::move(detail)}));
}

void RunEvents::on_kept_file(const backup::KeptFileReport& r) {
  // The kind is used as an index without a check, so it must be one of the five values of
  // EarlyReadFile, and a new value there needs a row in kEarlyRead.
  const auto& row = kEarlyRead[static_cast<std::size_t>(r.kind)];
  BackupKeptFile k;
  k.attempt = r.attempt;
  k.logical = r.kind;
  k.domain = "HomeDomain";
  k.relative_path = std::string(row.relative_path);
  k.file_id = std::string(row.file_id);
  // JSON strings must be valid UTF-8, which a host path need not be.
  k.host_path = base::sanitize_utf8(r.host_path);
  k.size = r.size;
  k.sha256 = base::to_hex(r.sha256);
  k.source = r.source;
  k.sequence = r.sequence;
  emit(Event(std::move(k)));
}

// Returns a copy made under the lock, so the caller can use it while other threads go on
// reporting.
std::optional<Accepted> RunEvents::accepted() const {
  std::lock_guard lk(m_);
  return state_.accepted;
}

// Sends the closing event at most once: the flag is set under the lock before anything else, so a
// second call, or a report from another thread, finds it and does nothing. Events still held back
// are dropped, while the closing one goes to the sink directly and does not depend on the run
// having been accepted. outcome may be null and adds fields to the log line alone.
void RunEvents::finish(const BackupFinished& payload, const backup::AttemptOutcome* outcome) {
  std::lock_guard lk(m_);
  if (state_.finished || shared_->suppress_run_events.load()) return;
  state_.finished = true;
  state_.buffered.clear();
  // Asked first so that the fields are not built when nobody would read them.
  if (base::log::enabled(base::log::Level::Info)) {
    std::vector<base::log::Field> fields;
    fields.emplace_back("message", "backup finished");
    fields.emplace_back("run_id", run_id_);
    fields.emplace_back("outcome", std::string(backup::variant_name(payload.outcome)));
    fields.emplace_back("resumable", payload.resumable);
    if (payload.error)
      fields.emplace_back("error_code", std::string(wire_name(payload.error->code)));
    if (outcome && outcome->setup_step)
      fields.emplace_back("setup_step", std::string(backup::wire_word(*outcome->setup_step)));
    if (outcome && outcome->detach_evidence)
      fields.emplace_back("disconnect_evidence",
                          std::string(backup::wire_word(*outcome->detach_evidence)));
    base::log::dispatch_event(base::log::Level::Info, kTarget,
                              span_ ? base::log::Parent::of(span_) : base::log::Parent::current(),
                              fields);
  }
  shared_->sink.push(Outgoing::event(Event(BackupFinished(payload)), run_id_));
}

}  // namespace lk::sidecar
