// Doubles for the serve loop's tests: a formats port with plain-text metadata, a
// reporter that records, a scripted DeviceLink channel over memory, and a writer
// thread that answers like the real one without a store.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lk/backup/engine/serve_context.hpp"
#include "lk/backup/format/device_path.hpp"
#include "lk/testkit/memory_transport.hpp"

namespace lk::backup::serve_testing {

// Lets a test run the serve loop in one process and then read back what the loop did. ServeRig
// wires a ServeContext to the formats, the progress state and a writer; commands cross a bounded
// channel to the writer's own thread, and its events come back over a second channel.
// ScriptedChannel plays the device from a prepared list where a test wants no socket. The
// channel's and the reporter's records have no lock, so read them on the loop's thread or after it
// has returned; the writer's records are copied out under a mutex. Hooks and failures are plain
// members too: set them before serving.
inline constexpr std::string_view kUdid = "UDID";

// Maps "UDID/..." paths by their shape; metadata files are plain text: a
// Status.plist of "full" or "incremental", a Manifest.plist of "encrypted" or
// "plain"; anything else does not parse.
class TextFormats final : public FormatsPort {
 public:
  base::FmtResult describe(base::Formatter& f) const override { return f.write("TextFormats"); }
  Result<DevicePath, store::PathRefusal> map_device_path(std::string_view path) const override {
    // A refused path returns here, before it is split, so the code below sees only paths that
    // passed the check against kUdid.
    auto checked = check_device_path(path, kUdid);
    if (!checked) return make_unexpected(checked.error());
    // The kind starts as other and is changed only on a match below, so an unknown name or an
    // unexpected depth is still a successful mapping.
    DevicePath out{std::string(path), ItemKind::other()};
    std::vector<std::string_view> parts;
    std::string_view rest = path;
    // Splits on every slash. The last part has no slash after it: find gives npos, substr then
    // takes the whole rest, and the loop ends after that part is stored. The parts are views into
    // the caller's path.
    for (;;) {
      auto slash = rest.find('/');
      parts.push_back(rest.substr(0, slash));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    bool staged = parts.size() > 1 && parts[1] == "Snapshot";
    // Index of the first part after the root, or after the Snapshot directory when staged.
    // "UDID/Status.plist" has 2 parts and at is 1, so it is tried as metadata;
    // "UDID/Snapshot/3d/<id>" has 4 parts and at is 2, so it is tried as a staged blob.
    // "UDID/Snapshot" alone has 2 parts with at 2, matches neither length and stays other; the
    // length tests also keep parts[at] in range.
    const std::size_t at = staged ? 2 : 1;
    if (parts.size() == at + 1) {
      if (auto m = store::metadata_file_kind(parts[at]))
        out.kind = ItemKind::metadata_file(*m, staged);
    } else if (parts.size() == at + 2) {
      if (auto id = parse_blob_path(parts[at], parts[at + 1]))
        out.kind = ItemKind::blob(*id, staged);
    }
    return out;
  }
  std::optional<ScreeningCategory> classify_path(std::string_view device_path,
                                                 std::string_view host_path) const override {
    return classify_device_path(device_path, host_path);
  }
  Result<store::StatusPlist, std::string> read_status_plist(
      std::span<const std::uint8_t> bytes) const override {
    const std::string text(bytes.begin(), bytes.end());
    // Besides the two plain words, text such as "full-2" is accepted. The whole text becomes the
    // uuid, so a test can send several full backups that differ in uuid.
    if (text != "full" && text != "incremental" && text.rfind("full-", 0) != 0)
      return make_unexpected(std::string("not a Status.plist"));
    store::StatusPlist s;
    // A prefix test, so "full" and "full-2" both count as full and "incremental" does not.
    s.is_full_backup = text.rfind("full", 0) == 0;
    s.uuid = text;
    s.version = "3.3";
    s.backup_state = store::BackupState::from_text("new");
    s.snapshot_state = store::SnapshotState::from_text("finished");
    return s;
  }
  Result<bool, std::string> read_manifest_plist(
      std::span<const std::uint8_t> bytes) const override {
    const std::string text(bytes.begin(), bytes.end());
    if (text == "encrypted") return true;
    if (text == "plain") return false;
    return make_unexpected(std::string("not a Manifest.plist"));
  }
  Result<FinalResult, std::string> read_final_result(
      const wire::plist::Dictionary& message) const override {
    const auto* code = message.find("ErrorCode");
    // A missing key and a value that is not an integer both end as an empty optional, and so as
    // the same parse error.
    auto integer = code != nullptr ? code->as_integer() : std::nullopt;
    if (!integer) return make_unexpected(std::string("no ErrorCode"));
    FinalResult r;
    r.code = integer->as_i64().value_or(0);
    return r;
  }
  Result<std::optional<std::vector<std::uint8_t>>, std::string> write_info_plist(
      const InfoPlistFacts&) const override {
    // Success with no bytes, which is distinct from an error: the outer Result holds a value and
    // the optional inside it is empty.
    return std::optional<std::vector<std::uint8_t>>();
  }
};

// Keeps reports in the order they arrive, one vector for each kind. Accepted calls are dropped,
// and so is the number passed along with a phase.
class RecordingReporter : public RunReporter {
 public:
  base::FmtResult describe(base::Formatter& f) const override {
    return f.write("RecordingReporter");
  }
  void on_accepted(std::string_view, std::string_view, std::uint32_t) override {}
  void on_phase(const Phase& phase, std::uint32_t) override { phases.push_back(phase); }
  void on_mode(const ModeReport& report) override { modes.push_back(report); }
  void on_progress(const ProgressSnapshot& s) override {
    progress.push_back(s);
    // Runs after the snapshot is stored, so the hook can look at progress.back(). It runs inside
    // the reporting call, on the caller's thread, which lets a test act at an exact point of the
    // run.
    if (on_progress_hook) on_progress_hook();
  }
  void on_notice(const Notice& notice) override { notices.push_back(notice); }
  bool wants_kept_files() const override { return kept_files_wanted; }
  void on_kept_file(const KeptFileReport& report) override { kept.push_back(report); }

  std::vector<std::string> phase_words() const {
    std::vector<std::string> out;
    for (const auto& p : phases) out.emplace_back(wire_word(p.kind));
    return out;
  }
  std::vector<NoticeKind> notice_kinds() const {
    std::vector<NoticeKind> out;
    for (const auto& n : notices) out.push_back(n.kind);
    return out;
  }

  // The answer to wants_kept_files; a test sets it to false to run as a reporter that does not ask
  // for kept files.
  bool kept_files_wanted = true;
  std::function<void()> on_progress_hook;
  std::vector<Phase> phases;
  std::vector<ModeReport> modes;
  std::vector<ProgressSnapshot> progress;
  std::vector<Notice> notices;
  std::vector<KeptFileReport> kept;
};

// A channel that hands out scripted messages and upload streams and records
// what it is asked to send.
class ScriptedChannel final : public devicelink::DeviceLinkChannel {
 public:
  using Item = std::variant<devicelink::DlMessage, devicelink::DeviceLinkError>;

  ScriptedChannel& then(devicelink::DlMessage m) {
    script_.push_back(std::move(m));
    return *this;
  }
  ScriptedChannel& then_error(devicelink::DeviceLinkError e) {
    script_.push_back(std::move(e));
    return *this;
  }
  // An UploadFiles message whose stream reads `bytes` (then the given end).
  ScriptedChannel& then_upload(std::vector<std::uint8_t> bytes, bool then_eof = false,
                               std::optional<double> progress = std::nullopt) {
    // The message goes into script_ and its bytes into uploads_, so the two queues must stay in
    // step: the nth UploadFiles message received belongs to the nth transport. An UploadFiles
    // message added through then() would have no transport of its own.
    script_.push_back(devicelink::DlMessage{devicelink::DlMessage::UploadFiles{progress}});
    auto t = std::make_unique<testkit::MemoryTransport>();
    t->then_bytes(std::move(bytes));
    if (then_eof) t->then_eof();
    uploads_.push_back(std::move(t));
    return *this;
  }

  Result<void, devicelink::DeviceLinkError> exchange_versions(const wire::Deadline&,
                                                              const wire::CancelToken&) override {
    return {};
  }
  Result<double, devicelink::DeviceLinkError> hello(const wire::Deadline&,
                                                    const wire::CancelToken&) override {
    return 2.1;
  }
  Result<std::optional<devicelink::DlMessage>, devicelink::DeviceLinkError> receive_message(
      const wire::CancelToken& token) override {
    // Cancellation is looked at before the script, so a cancelled token wins even while messages
    // are left, and the next item stays in the queue.
    if (token.is_cancelled())
      return make_unexpected(
          devicelink::DeviceLinkError::transport(wire::TransportError::cancelled()));
    if (script_.empty()) {
      // An exhausted script is a successful read with no message, not an error. The hook runs on
      // each such read, so a test can cancel the token there and have the next read return the
      // cancelled error, which ends a loop that would otherwise keep polling.
      ++idle_reads;
      if (on_idle) on_idle();
      return std::optional<devicelink::DlMessage>();
    }
    Item item = std::move(script_.front());
    script_.pop_front();
    if (auto* e = std::get_if<devicelink::DeviceLinkError>(&item)) return make_unexpected(*e);
    return std::optional<devicelink::DlMessage>(std::move(std::get<devicelink::DlMessage>(item)));
  }
  std::unique_ptr<devicelink::UploadStream> upload_stream() override {
    // Call this once for each UploadFiles message; front() needs a queued transport. The stream is
    // built on a reference, so the channel keeps the transport alive in current_upload_. The next
    // call destroys it, so the earlier stream must be done with by then.
    current_upload_ = std::move(uploads_.front());
    uploads_.pop_front();
    return std::make_unique<devicelink::UploadStream>(*current_upload_);
  }
  Result<devicelink::DlStatus, devicelink::DeviceLinkError> send_files(
      const devicelink::DownloadItems& items, const wire::CancelToken&) override {
    devicelink::DlStatus status;
    // Pulls items until the callback returns none. The contents of a source are not read; only the
    // path and the outcome are recorded.
    while (auto item = items()) {
      downloads.push_back(item->path);
      download_errors.push_back(item->source ? devicelink::DlFileError::Ok : item->error);
      // Only items without a source enter the payload, which is created at the first of them. With
      // three items of which the second has no source, downloads holds 3 paths, the payload 1
      // entry, and the kind is MultiStatus; with no such item the status stays as constructed.
      if (!item->source) {
        if (!status.payload) status.payload.emplace();
        // An item with neither a source nor an error is reported to the device as InputOutput,
        // since an Ok entry would hide that nothing was sent. download_errors still holds the
        // item's own value.
        devicelink::add_file_status(*status.payload, item->path,
                                    item->error == devicelink::DlFileError::Ok
                                        ? devicelink::DlFileError::InputOutput
                                        : item->error);
        status.kind = devicelink::DlFileError::MultiStatus;
        status.text = "Multi status";
      }
    }
    return status;
  }
  Result<void, devicelink::DeviceLinkError> send_status_response(
      const devicelink::DlStatus& status) override {
    // Recorded before the failure check, so a status whose sending fails still shows in statuses.
    // fail_status is not cleared, so every later send fails as well.
    statuses.push_back(status);
    if (fail_status) return make_unexpected(*fail_status);
    return {};
  }
  Result<void, devicelink::DeviceLinkError> send_process_message(wire::plist::Dictionary) override {
    return {};
  }
  Result<void, devicelink::DeviceLinkError> disconnect() override { return {}; }
  void close_without_disconnect() override {}

  std::vector<std::int64_t> status_codes() const {
    std::vector<std::int64_t> out;
    for (const auto& s : statuses) out.push_back(devicelink::dl_file_error_code(s.kind));
    return out;
  }

  std::vector<devicelink::DlStatus> statuses;
  std::vector<std::string> downloads;
  std::vector<devicelink::DlFileError> download_errors;
  std::optional<devicelink::DeviceLinkError> fail_status;
  std::function<void()> on_idle;
  int idle_reads = 0;

 private:
  std::deque<Item> script_;
  std::deque<std::unique_ptr<testkit::MemoryTransport>> uploads_;
  std::unique_ptr<testkit::MemoryTransport> current_upload_;
};

// A writer that answers like the real one from memory: each kept file's bytes
// are collected, FinishFile confirms it, EndBatch answers BatchDone, commits
// answer Ack, file requests go to `fs`.
class FakeWriter {
 public:
  struct File {
    DevicePath target;
    std::vector<std::uint8_t> bytes;
    std::size_t data_commands = 0;
    bool finished = false;
    bool aborted = false;
  };

  FakeWriter() {
    // The bound of 8 is what the back-pressure tests count on: with the writer held, a sender
    // blocks once 8 commands wait.
    auto [ctx, crx] = base::make_channel<WriterCommand>(8);
    auto [etx, erx] = base::make_channel<WriterEvent>();
    commands_.emplace(std::move(ctx));
    events_.emplace(std::move(erx));
    rx_.emplace(std::move(crx));
    // Started in the constructor's body, when all members exist, including the mutex and vectors
    // declared after thread_. The event sender moves into the thread's closure and so goes away
    // with the thread, while rx_ stays a member so that queued() and stop() can reach it.
    thread_ = std::thread([this, tx = std::move(etx)]() mutable { run(*rx_, tx); });
  }
  ~FakeWriter() {
    // Dropping the sender is what ends recv() in run; joining first would wait forever. The gate
    // must be open by now, because a thread held at the gate never gets to recv().
    commands_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // Ends the writer as if its thread had gone: later sends fail.
  void stop() {
    // Closing the receiver ends run without touching commands_, so the link's pointers stay valid
    // and a later send reports failure. As with destruction, the gate must be open for the join to
    // return. The destructor then finds the thread no longer joinable.
    rx_->close();
    if (thread_.joinable()) thread_.join();
  }
  // Commands waiting in the bounded channel.
  [[nodiscard]] std::size_t queued() const { return rx_->size(); }
  // Until `n` commands wait (a sender is then held on a full channel); false after `limit`.
  [[nodiscard]] bool wait_queued(std::size_t n, std::chrono::nanoseconds limit) const {
    // The saturating sum keeps a very large limit from overflowing into a deadline in the past.
    return rx_->wait_size(n, base::saturating_add(base::MonoClock::now(), limit));
  }

  // Points into this object's optionals, so the writer must outlive each link it hands out.
  WriterLink link() { return WriterLink{&*commands_, &*events_}; }

  // Answers file requests; set before serving.
  std::function<Result<FsReply, BackupError>(const DeviceRequest&)> fs = [](const DeviceRequest&) {
    return Result<FsReply, BackupError>(FsReply{FsReply::Reply{FileOpStatus::ok(), {}}});
  };
  // Fails the file whose target text ends with a key, at BeginFile.
  std::map<std::string, WriteFailure> fail_files;
  // Stays set once given: each commit is answered with this error and adds nothing to committed().
  std::optional<BackupError> fail_commit;
  // While closed, the writer takes no command (back-pressure tests).
  void close_gate() {
    // The gate is checked before each recv(), so a thread already waiting in recv() still takes
    // one command after the gate closes and stops on its next round.
    std::lock_guard lk(gate_m_);
    gate_open_ = false;
  }
  void open_gate() {
    {
      std::lock_guard lk(gate_m_);
      gate_open_ = true;
    }
    gate_cv_.notify_all();
  }

  std::vector<File> files() const {
    std::lock_guard lk(m_);
    return files_;
  }
  std::vector<std::string> log() const {
    std::lock_guard lk(m_);
    return log_;
  }
  std::vector<store::Record> committed() const {
    std::lock_guard lk(m_);
    return committed_;
  }
  std::vector<store::Record> staged() const {
    std::lock_guard lk(m_);
    return staged_;
  }
  std::vector<DeviceRequest::Variant> requests() const {
    std::lock_guard lk(m_);
    return requests_;
  }

 private:
  // Locks m_ itself, and the mutex is not recursive, so run calls it before taking the lock in
  // each branch.
  void note(std::string s) {
    std::lock_guard lk(m_);
    log_.push_back(std::move(s));
  }
  void run(base::Receiver<WriterCommand>& rx, base::Sender<WriterEvent>& tx) {
    // An index rather than a pointer, because push_back on files_ may move the entries. It is
    // empty between files, so a stray finish or abort is logged but sends no event.
    std::optional<std::size_t> open;
    bool open_failed = false;
    for (;;) {
      {
        std::unique_lock lk(gate_m_);
        gate_cv_.wait(lk, [&] { return gate_open_; });
      }
      auto got = rx.recv();
      if (std::holds_alternative<base::RecvError>(got)) break;
      auto& cmd = std::get<WriterCommand>(got).v;
      if (auto* b = std::get_if<WriterCommand::BeginFile>(&cmd)) {
        note("begin " + b->target.text);
        std::lock_guard lk(m_);
        files_.push_back(File{b->target, {}, 0, false, false});
        open = files_.size() - 1;
        open_failed = false;
        // Each matching key sends its own FileDone, so choose keys of which at most one ends a
        // given target. The file stays open but marked as failed: its data is dropped, and its
        // finish, abort or end of batch sends no second FileDone.
        for (const auto& [suffix, failure] : fail_files) {
          if (b->target.text.ends_with(suffix)) {
            open_failed = true;
            tx.send(WriterEvent{WriterEvent::FileDone{b->target, make_unexpected(failure)}});
          }
        }
      } else if (auto* d = std::get_if<WriterCommand::FileData>(&cmd)) {
        // Logged for failed files as well. Tests parse this text, taking the size from after the 5
        // characters of "data ", so keep the format.
        note("data " + std::to_string(d->bytes.size()));
        std::lock_guard lk(m_);
        if (open && !open_failed) {
          files_[*open].bytes.insert(files_[*open].bytes.end(), d->bytes.begin(), d->bytes.end());
          ++files_[*open].data_commands;
        }
      } else if (std::holds_alternative<WriterCommand::FinishFile>(cmd)) {
        note("finish");
        std::lock_guard lk(m_);
        if (open && !open_failed) {
          auto& f = files_[*open];
          f.finished = true;
          KeptOutcome k;
          // The size is counted from the bytes collected here, so it shows what really arrived
          // over the channel.
          k.size = f.bytes.size();
          k.target = "/dest/" + f.target.text;
          tx.send(WriterEvent{WriterEvent::FileDone{f.target, k}});
        }
        open.reset();
      } else if (std::holds_alternative<WriterCommand::AbortFile>(cmd)) {
        note("abort");
        std::lock_guard lk(m_);
        if (open && !open_failed) {
          files_[*open].aborted = true;
          tx.send(WriterEvent{WriterEvent::FileDone{files_[*open].target,
                                                    make_unexpected(WriteFailure::aborted())}});
        }
        open.reset();
      } else if (auto* j = std::get_if<WriterCommand::JournalAddedFile>(&cmd)) {
        // Log only: neither this command nor StageRecords is answered with an event, so a sender
        // must not wait for one.
        note("added " + j->target.text + " " + std::to_string(j->size));
      } else if (std::holds_alternative<WriterCommand::EndBatch>(cmd)) {
        note("end batch");
        std::lock_guard lk(m_);
        // A file still open when the batch ends counts as aborted, and its FileDone goes out
        // before BatchDone, so the receiver has the file's outcome by the time the batch closes.
        if (open && !open_failed) {
          files_[*open].aborted = true;
          tx.send(WriterEvent{WriterEvent::FileDone{files_[*open].target,
                                                    make_unexpected(WriteFailure::aborted())}});
        }
        open.reset();
        tx.send(WriterEvent{WriterEvent::BatchDone{std::nullopt, std::nullopt, 123456}});
      } else if (auto* c = std::get_if<WriterCommand::CommitRecords>(&cmd)) {
        note("commit " + std::to_string(c->records.size()));
        std::lock_guard lk(m_);
        if (fail_commit) {
          tx.send(WriterEvent{WriterEvent::Ack{make_unexpected(*fail_commit)}});
        } else {
          committed_.insert(committed_.end(), c->records.begin(), c->records.end());
          tx.send(WriterEvent{WriterEvent::Ack{{}}});
        }
      } else if (auto* s = std::get_if<WriterCommand::StageRecords>(&cmd)) {
        note("stage " + std::to_string(s->records.size()));
        std::lock_guard lk(m_);
        staged_.insert(staged_.end(), s->records.begin(), s->records.end());
      } else if (auto* r = std::get_if<WriterCommand::FsRequest>(&cmd)) {
        note("fs");
        {
          // Locked only for the record. The fs callback below runs on the writer's thread without
          // m_, so it may call files() or log() without deadlock.
          std::lock_guard lk(m_);
          requests_.push_back(r->request.v);
        }
        tx.send(WriterEvent{WriterEvent::Fs{fs(r->request)}});
      }
    }
  }

  std::mutex gate_m_;
  std::condition_variable gate_cv_;
  bool gate_open_ = true;
  std::optional<WriterSender> commands_;
  std::optional<WriterReceiver> events_;
  std::optional<base::Receiver<WriterCommand>> rx_;
  std::thread thread_;
  mutable std::mutex m_;
  std::vector<File> files_;
  std::vector<std::string> log_;
  std::vector<store::Record> committed_;
  std::vector<store::Record> staged_;
  std::vector<DeviceRequest::Variant> requests_;
};

// Changes only the slice; the other settings keep their defaults.
inline EngineTuning fast_tuning() {
  EngineTuning t;
  t.writer_slice = std::chrono::milliseconds(20);
  return t;
}

// One serve context over the doubles.
struct ServeRig {
  // Members are built in the order they are declared, not in the order listed here: reporter comes
  // before progress, and writer and token before ctx, which is given them. Keep that order when
  // adding members.
  explicit ServeRig(std::string mode = "incremental")
      : progress(reporter, std::move(mode), 1, 100, nullptr, fast_tuning()),
        ctx(formats, writer.link(), progress, nullptr, token) {
    ctx.mode_report = &mode_report;
    // Read from progress because the mode argument has been moved from by now.
    mode_report.planned = progress.mode;
  }

  RecordingReporter reporter;
  TextFormats formats;
  AttemptProgress progress;
  FakeWriter writer;
  wire::CancelToken token;
  ModeReport mode_report;
  // Declared last, so it is destroyed first, before the objects it was built on. It also holds a
  // pointer to mode_report, so the rig has to stay where it was built.
  ServeContext ctx;
};

}  // namespace lk::backup::serve_testing
