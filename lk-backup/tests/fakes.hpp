// In-memory substitutes for the engine's ports, shared by the engine's tests: a
// run store that keeps files and journal records in memory and fails a chosen
// operation at a chosen call, formats that map and read what the tests hand
// them, a device port with one preflight result per attempt, a service session
// that counts its shut-downs, and a reporter that records every call and checks
// that each comes from the attempt's thread.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lk/backup/engine/ports.hpp"
#include "lk/backup/engine/records.hpp"

namespace lk::backup::testing {

// ---- run store
// ------------------------------------------------------------------------

enum class StoreOp : std::uint8_t {
  // The values index State::calls, so they start at 0 and have no gaps.
  SeedFromBase,
  PreparePresentedManifest,
  BeginFile,
  WriteFileData,
  // Counts finish_file and finish_file_later alike.
  FinishFile,
  AbortFile,
  JournalAddedFile,
  WriteMetadataFile,
  JournalRecord,
  CommitJournal,
  ApplyDeviceRequest,
  FinalizeSnapshot,
  ReconcileManifest,
  Verify,
  Publish,
  EndAttempt,
  DescribeSeededFile,
  SettleFiles,
};
// One more than the last value, SettleFiles at 17. A new operation needs a larger number here, or
// its count falls outside the array.
inline constexpr std::size_t kStoreOps = 18;

// A file's bytes go from part_files to files when it is finished, and a line about it is staged;
// commit_journal then moves the staged lines to committed. The methods that can fail on demand
// start with enter(), which counts the call and decides whether it fails, while the plain getters
// skip it.
class FakeRunStore final : public RunStore {
public:
  // Held through a shared_ptr so that it outlives the store. The lock is in the store, not here,
  // so a test should read these fields once an answer or the end of the writer shows that its
  // thread is done with them.
  struct State {
    std::map<std::string, std::vector<std::uint8_t>>
        files; // committed by finish
    std::map<std::string, std::vector<std::uint8_t>>
        part_files; // open, not finished
    // The key of the open file in part_files; empty between files.
    std::optional<std::string> open_file;
    std::vector<std::string>
        staged; // journal lines staged since the last commit
    std::vector<std::string> committed; // journal lines committed, in order
    std::uint32_t commits = 0;
    std::vector<std::string> requests; // device requests as rendered
    // Indexed by StoreOp; calls that failed or were cancelled count too.
    std::array<std::uint32_t, kStoreOps> calls{};
    bool destroyed = false;
    // The thread of the last call that entered an operation, except calls refused as cancelled.
    std::thread::id last_thread;
    // The last end_attempt: its code, resumable flag and whether problems came.
    std::optional<std::string> end_code;
    bool end_resumable = false;
    bool end_problems = false;
    // Files finished for a later settle, in order, and the settles made.
    std::vector<std::string> unsettled;
    // Counts only settles that had files waiting, so it can be lower than the number of
    // SettleFiles calls.
    std::uint32_t settles = 0;
  };

  explicit FakeRunStore(
      std::shared_ptr<State> state = std::make_shared<State>())
      : state_(std::move(state)) {}
  // Lets a test see that the store was released, even when the thread that owned it died by an
  // exception.
  ~FakeRunStore() override {
    std::lock_guard lk(m_);
    state_->destroyed = true;
  }

  [[nodiscard]] const std::shared_ptr<State> &state() const { return state_; }

  // The `nth` call of `op` (1: the next one) fails with `error`, `times` times
  // (0: for good).
  void fail(StoreOp op, store::StoreError error, std::uint32_t nth = 1,
            std::uint32_t times = 1) {
    std::lock_guard lk(m_);
    // The count is made absolute here: with three calls already done, an nth of 2 is stored as
    // call 5. A fault can therefore be planted at any point of a test.
    faults_.push_back(
        {op, std::move(error), state_->calls[idx(op)] + nth, times});
  }
  // A call of `op` throws (a panic of whichever thread runs it).
  void throw_on(StoreOp op) {
    std::lock_guard lk(m_);
    // Holds one operation at a time and is never cleared, so each later call of it throws too.
    throw_on_ = op;
  }

  // Answers of the completion steps, the verification and the seeded files.
  CompletionReport finalize_report;
  CompletionReport reconcile_report;
  FolderVerification verification = passing_verification();
  SnapshotStatus snapshot_status;
  // When null, a request gets a plain ok reply. It runs with the store's lock held, so it must not
  // call a method that takes the lock again.
  FsReply (*device_reply)(const DeviceRequest &) = nullptr;
  Counters initial;
  // The list given to the last verify call, kept for the test to compare.
  std::vector<std::string> seen_unreadable;
  // Seeding: whether the run needs it and what it gives.
  bool seeding_needed = false;
  SeedOutcome seed_outcome;
  // A kind that is not in the map is answered as a success with no file.
  std::map<EarlyReadFile, SeededFile> seeded_files;
  // Finished files wait for settle_files; the named ones fail there.
  bool defer_files = false;
  std::vector<std::string> settle_failures;
  // Operations that take a token fail as cancelled once it is cancelled.
  bool honour_cancel = false;
  // Runs at the start of every operation, on the thread that calls it.
  std::function<void(StoreOp)> on_call;

  [[nodiscard]] static FolderVerification passing_verification() {
    FolderVerification v;
    v.sms_db_ok = v.status_finished = v.manifest_plist_ok = true;
    return v;
  }

  std::string resume_token() const override { return "token"; }
  std::uint32_t attempt() const override { return 1; }
  std::vector<std::string> previous_run_ids() const override { return {}; }
  Counters initial_counters() const override { return initial; }
  bool needs_seeding() const override { return seeding_needed; }
  Result<SeedOutcome, StoreError>
  seed_from_base(const CancelToken &cancel,
                 const SeedProgress &progress) override {
    if (auto e = enter(StoreOp::SeedFromBase, &cancel))
      return unexpected(std::move(*e));
    // Called once with the final totals and without the lock held, so the callback may use the
    // store.
    if (progress)
      progress(seed_outcome.seeded(), seed_outcome.bytes_reused);
    return seed_outcome;
  }
  Result<void, StoreError>
  prepare_presented_manifest(const CancelToken &cancel) override {
    if (auto e = enter(StoreOp::PreparePresentedManifest, &cancel))
      return unexpected(std::move(*e));
    return {};
  }
  Result<void, StoreError> begin_file(const DevicePath &target) override {
    if (auto e = enter(StoreOp::BeginFile))
      return unexpected(std::move(*e));
    std::lock_guard lk(m_);
    state_->open_file = target.text;
    // Indexing creates the empty entry, so a file that never gets data still exists as a part
    // file. An earlier open file is not aborted here; the caller has to finish or abort it first.
    state_->part_files[target.text];
    return {};
  }
  Result<void, StoreError>
  write_file_data(std::span<const std::uint8_t> bytes) override {
    if (auto e = enter(StoreOp::WriteFileData))
      return unexpected(std::move(*e));
    std::lock_guard lk(m_);
    // Data without an open file is answered as cancelled, not as a write error.
    if (!state_->open_file)
      return unexpected(StoreError(StoreError::Cancelled{}));
    auto &f = state_->part_files[*state_->open_file];
    f.insert(f.end(), bytes.begin(), bytes.end());
    return {};
  }
  Result<KeptOutcome, StoreError> finish_file() override {
    if (auto e = enter(StoreOp::FinishFile))
      return unexpected(std::move(*e));
    std::lock_guard lk(m_);
    if (!state_->open_file)
      return unexpected(StoreError(StoreError::Cancelled{}));
    // The name is cleared as it is taken, so a late write or a second finish finds no open file.
    std::string name = *std::exchange(state_->open_file, std::nullopt);
    auto bytes = std::move(state_->part_files[name]);
    state_->part_files.erase(name);
    KeptOutcome out;
    out.size = bytes.size();
    out.target = "/dest/" + name;
    state_->files[name] = std::move(bytes);
    // The file is already in files, but its line counts as committed only after commit_journal.
    state_->staged.push_back("kept " + name);
    return out;
  }
  Result<std::optional<KeptOutcome>, StoreError> finish_file_later() override {
    // Without deferral the outcome is known at once. This comes before enter() because finish_file
    // enters by itself, and the call would otherwise be counted twice.
    if (!defer_files) {
      auto r = finish_file();
      if (!r)
        return unexpected(std::move(r.error()));
      return std::optional<KeptOutcome>(std::move(*r));
    }
    if (auto e = enter(StoreOp::FinishFile))
      return unexpected(std::move(*e));
    std::lock_guard lk(m_);
    if (!state_->open_file)
      return unexpected(StoreError(StoreError::Cancelled{}));
    state_->unsettled.push_back(
        *std::exchange(state_->open_file, std::nullopt));
    // An empty optional is a success whose outcome comes later from settle_files; until then the
    // bytes stay in part_files.
    return std::optional<KeptOutcome>();
  }
  // Gives one result per waiting file, in the order they were finished, which is how the caller
  // matches results to files. Failures are chosen by name through settle_failures; the error that
  // enter() may return is not used here.
  std::vector<Result<KeptOutcome, StoreError>> settle_files() override {
    (void)enter(StoreOp::SettleFiles);
    std::lock_guard lk(m_);
    std::vector<Result<KeptOutcome, StoreError>> out;
    if (state_->unsettled.empty())
      return out;
    ++state_->settles;
    // The list is emptied as it is taken, so a file is settled once even when its settle fails.
    for (auto &name : std::exchange(state_->unsettled, {})) {
      auto bytes = std::move(state_->part_files[name]);
      state_->part_files.erase(name);
      if (std::find(settle_failures.begin(), settle_failures.end(), name) !=
          settle_failures.end()) {
        // The bytes are dropped and no line is staged; recording the loss is left to the caller.
        out.emplace_back(unexpected(
            StoreError(StoreError::Io{"flush", store::Path(name),
                                      store::IoError::from_posix_errno(EIO)})));
        continue;
      }
      KeptOutcome kept;
      kept.size = bytes.size();
      kept.target = "/dest/" + name;
      state_->files[name] = std::move(bytes);
      state_->staged.push_back("kept " + name);
      out.emplace_back(std::move(kept));
    }
    return out;
  }
  Result<void, StoreError> abort_file() override {
    if (auto e = enter(StoreOp::AbortFile))
      return unexpected(std::move(*e));
    std::lock_guard lk(m_);
    // Aborting with no file open succeeds. When a planted fault makes the call fail, this is not
    // reached and both the part file and the open name stay.
    if (state_->open_file)
      state_->part_files.erase(*state_->open_file);
    state_->open_file.reset();
    return {};
  }
  Result<void, StoreError> journal_added_file(const DevicePath &target,
                                              std::uint64_t size) override {
    if (auto e = enter(StoreOp::JournalAddedFile))
      return unexpected(std::move(*e));
    std::lock_guard lk(m_);
    // For x with 5 bytes the line is "added x 5".
    state_->staged.push_back("added " + target.text + " " +
                             std::to_string(size));
    return {};
  }
  Result<void, StoreError>
  write_metadata_file(const DevicePath &target,
                      std::span<const std::uint8_t> bytes) override {
    if (auto e = enter(StoreOp::WriteMetadataFile))
      return unexpected(std::move(*e));
    std::lock_guard lk(m_);
    // Written straight into files with no part file, replacing any earlier content under the same
    // name.
    state_->files[target.text].assign(bytes.begin(), bytes.end());
    state_->staged.push_back("metadata " + target.text);
    return {};
  }
  Result<void, StoreError> journal_record(store::Record record) override {
    if (auto e = enter(StoreOp::JournalRecord))
      return unexpected(std::move(*e));
    std::lock_guard lk(m_);
    const auto *refused = std::get_if<store::Record::Refused>(&record.value);
    const auto *unreadable = std::get_if<store::Record::Unreadable>(&record.value);
    // Only refused and unreadable records keep their path in the line; every other kind is staged
    // as plain "record".
    state_->staged.push_back(refused      ? "refused " + refused->path
                             : unreadable ? "unreadable " + unreadable->path
                                          : std::string("record"));
    return {};
  }
  Result<void, StoreError> commit_journal() override {
    if (auto e = enter(StoreOp::CommitJournal))
      return unexpected(std::move(*e));
    std::lock_guard lk(m_);
    // A planted fault returns before this loop, so the lines stay staged and the next commit takes
    // them. A commit with nothing staged still counts.
    for (auto &line : state_->staged)
      state_->committed.push_back(std::move(line));
    state_->staged.clear();
    ++state_->commits;
    return {};
  }
  Result<FsReply, StoreError>
  apply_device_request(DeviceRequest request) override {
    if (auto e = enter(StoreOp::ApplyDeviceRequest))
      return unexpected(std::move(*e));
    std::lock_guard lk(m_);
    // Rendered before anything is decided, so requests that change nothing are listed as well.
    state_->requests.push_back(base::describe_string(request));
    // Only a change leaves a staged line, which is what gives the caller something to commit
    // before it answers.
    if (request.changes_snapshot())
      state_->staged.push_back("request");
    if (device_reply)
      return device_reply(request);
    return FsReply{FsReply::Reply{FileOpStatus::ok(), FsEffects{}}};
  }
  Result<CompletionReport, StoreError>
  finalize_snapshot(const CancelToken &cancel) override {
    if (auto e = enter(StoreOp::FinalizeSnapshot, &cancel))
      return unexpected(std::move(*e));
    return finalize_report;
  }
  Result<CompletionReport, StoreError>
  reconcile_manifest(const CancelToken &cancel) override {
    if (auto e = enter(StoreOp::ReconcileManifest, &cancel))
      return unexpected(std::move(*e));
    return reconcile_report;
  }
  Result<FolderVerification, StoreError>
  verify(const std::vector<std::string> &unreadable,
         const CancelToken &cancel) override {
    if (auto e = enter(StoreOp::Verify, &cancel))
      return unexpected(std::move(*e));
    seen_unreadable = unreadable;
    return verification;
  }
  SnapshotStatus read_snapshot_status() override { return snapshot_status; }
  Result<void, StoreError>
  publish(const std::optional<FolderVerification> &) override {
    if (auto e = enter(StoreOp::Publish))
      return unexpected(std::move(*e));
    return {};
  }
  Result<void, StoreError>
  end_attempt(std::string_view code, bool resumable,
              const std::optional<FolderVerification> &problems) override {
    if (auto e = enter(StoreOp::EndAttempt))
      return unexpected(std::move(*e));
    std::lock_guard lk(m_);
    state_->end_code = std::string(code);
    state_->end_resumable = resumable;
    // Keeps only whether problems were given, not what they were.
    state_->end_problems = problems.has_value();
    return {};
  }
  std::string snapshot_dir() const override { return "/dest/snapshot"; }
  Result<std::optional<SeededFile>, StoreError>
  describe_seeded_file(EarlyReadFile kind,
                       const CancelToken &cancel) override {
    if (auto e = enter(StoreOp::DescribeSeededFile, &cancel))
      return unexpected(std::move(*e));
    auto found = seeded_files.find(kind);
    if (found == seeded_files.end())
      return std::optional<SeededFile>();
    return std::optional<SeededFile>(found->second);
  }

private:
  // The failing calls run from at up to at + times - 1. With at 5 and times 2, calls 5 and 6 fail
  // and call 7 succeeds.
  struct Pending {
    StoreOp op;
    store::StoreError error;
    std::uint32_t at;    // the call number that fails first
    std::uint32_t times; // 0: for good
  };
  static std::size_t idx(StoreOp op) { return static_cast<std::size_t>(op); }

  // The one gate for faults: an error returned here has to be passed on by the method before it
  // changes any state, so that a failed call leaves the store as it was.
  std::optional<StoreError> enter(StoreOp op,
                                  const CancelToken *cancel = nullptr) {
    // Runs before the lock is taken and before the token is looked at, so the callback may plant
    // faults or cancel the token and affect this very call.
    if (on_call)
      on_call(op);
    // A cancelled call is counted but goes no further: it neither throws nor meets a planted
    // fault.
    if (honour_cancel && cancel != nullptr && cancel->is_cancelled()) {
      std::lock_guard lk(m_);
      ++state_->calls[idx(op)];
      return StoreError(StoreError::Cancelled{});
    }
    std::lock_guard lk(m_);
    // Counted before the faults are checked, so n is the number of this call, starting at 1.
    std::uint32_t n = ++state_->calls[idx(op)];
    state_->last_thread = std::this_thread::get_id();
    // A throw comes before any planted error for the same operation.
    if (throw_on_ == op)
      throw std::runtime_error("run store failure");
    for (auto &f : faults_) {
      if (f.op != op || n < f.at)
        continue;
      if (f.times != 0 && n >= f.at + f.times)
        continue;
      // The first matching fault in the order they were planted wins. It stays in the list, as its
      // range of calls decides when it stops.
      return f.error;
    }
    return std::nullopt;
  }

  // Not recursive: enter() has let it go by the time it returns, so a method can lock it again for
  // its own work.
  std::mutex m_;
  std::shared_ptr<State> state_;
  std::vector<Pending> faults_;
  std::optional<StoreOp> throw_on_;
};

// ---- formats
// ----------------------------------------------------------------------------

class FakeFormats final : public FormatsPort {
public:
  base::FmtResult describe(base::Formatter &f) const override {
    return f.write("FakeFormats");
  }
  Result<DevicePath, store::PathRefusal>
  map_device_path(std::string_view path) const override {
    // Refuses the empty path and absolute ones; anything else passes unchanged with the kind
    // "other".
    if (path.empty() || path.front() == '/')
      return unexpected(store::PathRefusal{});
    return DevicePath{std::string(path), ItemKind::other()};
  }
  std::optional<ScreeningCategory>
  classify_path(std::string_view device_path,
                std::string_view host_path) const override {
    // Goes to the store's own classifier, so tests see the same categories as the code that calls
    // it directly.
    return store::classify_device_path(device_path, host_path);
  }
  Result<store::StatusPlist, std::string>
  read_status_plist(std::span<const std::uint8_t> bytes) const override {
    // The bytes are not parsed: the test sets the answer, and leaving it unset plays an unreadable
    // file.
    if (!status)
      return unexpected(std::string("unreadable"));
    (void)bytes;
    return *status;
  }
  Result<bool, std::string>
  read_manifest_plist(std::span<const std::uint8_t>) const override {
    return encrypted;
  }
  Result<FinalResult, std::string>
  read_final_result(const wire::plist::Dictionary &) const override {
    if (!final_result)
      return unexpected(std::string("no ErrorCode"));
    return *final_result;
  }
  Result<std::optional<std::vector<std::uint8_t>>, std::string>
  write_info_plist(const InfoPlistFacts &facts) const override {
    // Keeps the facts of the last call, which is why the field is mutable in a const method.
    last_info = facts;
    return info_bytes;
  }

  std::optional<store::StatusPlist> status;
  bool encrypted = false;
  std::optional<FinalResult> final_result;
  // One byte by default, enough to give a file to write. Cleared, the call still succeeds but
  // hands over no bytes.
  std::optional<std::vector<std::uint8_t>> info_bytes =
      std::vector<std::uint8_t>{'i'};
  mutable std::optional<InfoPlistFacts> last_info;
};

// ---- device
// -----------------------------------------------------------------------------

class FakeServiceSession final : public ServiceSession {
public:
  // Shared with the test so that the counts survive the session; unlike the run store's state it
  // carries its own lock.
  struct Shared {
    std::mutex m;
    std::deque<Result<std::optional<std::string>, services::ServiceError>>
        script;
    std::uint32_t shut_downs = 0;
    std::uint32_t reads = 0;
  };
  explicit FakeServiceSession(
      std::shared_ptr<Shared> shared = std::make_shared<Shared>())
      : shared_(std::move(shared)) {}
  ~FakeServiceSession() override = default;

  Result<std::optional<std::string>, services::ServiceError>
  next_notification(const CancelToken &stop) override {
    std::lock_guard lk(shared_->m);
    // Counted before the token is checked, so a cancelled read counts as well.
    ++shared_->reads;
    // A cancelled read takes nothing from the script, so the waiting entry is still there for a
    // later read.
    if (stop.is_cancelled())
      return unexpected(
          services::ServiceError::transport(wire::TransportError::cancelled()));
    // An exhausted script gives a success without a notification, at once and without waiting.
    if (shared_->script.empty())
      return std::optional<std::string>();
    auto next = std::move(shared_->script.front());
    shared_->script.pop_front();
    return next;
  }
  void shut_down() override {
    std::lock_guard lk(shared_->m);
    ++shared_->shut_downs;
    // Fails the test but does not stop it, so a second shut-down is reported wherever it comes
    // from.
    EXPECT_EQ(shared_->shut_downs, 1u) << "shut_down ran more than once";
  }
  [[nodiscard]] const std::shared_ptr<Shared> &shared() const {
    return shared_;
  }

private:
  std::shared_ptr<Shared> shared_;
};

class FakeDevicePort final : public DevicePort {
public:
  using PreflightFn = std::function<Result<SessionParts, SetupFailure>()>;

  base::FmtResult describe(base::Formatter &f) const override {
    return f.write("FakeDevicePort");
  }
  Result<void, BackupError> connect(std::string_view,
                                    const CancelToken &) override {
    ++connects;
    // Runs before the result is returned, so the hook can still change connect_result for this
    // call.
    if (on_connect)
      on_connect();
    return connect_result;
  }
  // One preflight result per attempt, in order; the last one repeats.
  Result<SessionParts, SetupFailure>
  preflight(std::string_view, bool accept_encrypted,
            std::optional<std::uint32_t> known_device_id,
            const CancelToken &) override {
    preflight_calls.push_back({accept_encrypted, known_device_id});
    // With no results set, each attempt fails as if the device were not listed.
    if (preflights.empty())
      return unexpected(
          SetupFailure{BackupError::device_not_found(), std::nullopt,
                       SetupFailure::Kind::NotListed, SetupStep::ListDevices});
    // Attempts past the end use the last entry: with two results, calls 1, 2 and 3 take indexes 0,
    // 1 and 1.
    std::size_t i = std::min(preflight_calls.size() - 1, preflights.size() - 1);
    // The entries are functions, so a repeated one builds its session parts anew for each attempt.
    return preflights[i]();
  }
  Result<EncryptionFacts, BackupError>
  read_encryption_state(std::string_view, const CancelToken &) override {
    return encryption;
  }
  DevicePresence find_device(std::string_view,
                             const CancelToken &cancel) override {
    // Records the state of the token at each search, so a test can tell whether a search was made
    // with a token already cancelled.
    find_tokens_cancelled.push_back(cancel.is_cancelled());
    if (presences.empty())
      return DevicePresence::no_answer();
    DevicePresence p = presences.front();
    // The last presence stays in the queue and answers all later searches.
    if (presences.size() > 1)
      presences.pop_front();
    return p;
  }
  std::unique_ptr<DetachWatch> watch_detach(const CancelToken &) override {
    ++watches;
    // Null unless the test provides a watch.
    return make_watch ? make_watch() : nullptr;
  }

  struct PreflightCall {
    bool accept_encrypted = false;
    std::optional<std::uint32_t> known_device_id;
  };
  Result<void, BackupError> connect_result;
  std::vector<PreflightFn> preflights;
  std::vector<PreflightCall> preflight_calls;
  Result<EncryptionFacts, BackupError> encryption = EncryptionFacts{};
  std::deque<DevicePresence> presences;
  std::vector<bool> find_tokens_cancelled;
  std::function<std::unique_ptr<DetachWatch>()> make_watch;
  std::function<void()> on_connect;
  std::uint32_t connects = 0;
  std::uint32_t watches = 0;
};

// ---- destination
// ------------------------------------------------------------------------

// Plans what it is given and opens the run store it holds (once).
class FakeStorePort final : public StorePort {
public:
  base::FmtResult describe(base::Formatter &f) const override {
    return f.write("FakeStorePort");
  }
  Result<RunPlan, BackupError> select_base(const BackupStartParams &,
                                           const CancelToken &) override {
    ++selects;
    if (on_select)
      on_select();
    return plan;
  }
  Result<std::unique_ptr<RunStore>, BackupError>
  open_run(const BackupStartParams &, const RunPlan &,
           const CancelToken &) override {
    ++opens;
    // Checked before the store is touched, so after a planted error the store is still there for a
    // later open.
    if (open_error)
      return unexpected(*open_error);
    if (!store)
      return unexpected(BackupError::internal("the fake run store was taken"));
    // The move empties the member, and a second open is then an internal error. Keep the store's
    // state() beforehand if the test needs to look into it afterwards.
    return std::unique_ptr<RunStore>(std::move(store));
  }
  std::shared_ptr<store::StoreFs> fs() const override { return store_fs; }

  Result<RunPlan, BackupError> plan = RunPlan{};
  std::optional<BackupError> open_error;
  std::unique_ptr<FakeRunStore> store = std::make_unique<FakeRunStore>();
  // Null unless the test sets it.
  std::shared_ptr<store::StoreFs> store_fs;
  std::function<void()> on_select;
  std::uint32_t selects = 0;
  std::uint32_t opens = 0;
};

// ---- reporter
// ---------------------------------------------------------------------------

class RecordingReporter final : public RunReporter {
public:
  // The attempt's thread is the one that builds the reporter unless told
  // otherwise.
  RecordingReporter() : attempt_thread_(std::this_thread::get_id()) {}
  // Call this before the attempt's first report when the attempt runs on a thread of its own. The
  // lists have no lock, as one thread is expected to fill them.
  void set_attempt_thread(std::thread::id id) { attempt_thread_ = id; }

  base::FmtResult describe(base::Formatter &f) const override {
    return f.write("RecordingReporter");
  }
  void on_accepted(std::string_view planned, std::string_view token,
                   std::uint32_t attempt) override {
    here();
    accepted.push_back({std::string(planned), std::string(token), attempt});
  }
  void on_phase(const Phase &phase, std::uint32_t) override {
    here();
    phases.push_back(phase);
  }
  void on_mode(const ModeReport &report) override {
    here();
    modes.push_back(report);
  }
  void on_progress(const ProgressSnapshot &snapshot) override {
    here();
    progress.push_back(snapshot);
  }
  void on_notice(const Notice &notice) override {
    here();
    notices.push_back(notice);
  }
  // A question rather than a report, but held to the same thread rule.
  bool wants_kept_files() const override {
    here();
    return kept_files_wanted;
  }
  void on_kept_file(const KeptFileReport &report) override {
    here();
    kept_files.push_back(report);
  }

  // The kinds in the order reported, repeats included, for comparing a whole run with one expected
  // list.
  [[nodiscard]] std::vector<RunPhase> phase_kinds() const {
    std::vector<RunPhase> out;
    for (const auto &p : phases)
      out.push_back(p.kind);
    return out;
  }

  struct Accepted {
    std::string planned;
    std::string token;
    std::uint32_t attempt = 0;
  };
  std::vector<Accepted> accepted;
  std::vector<Phase> phases;
  std::vector<ModeReport> modes;
  std::vector<ProgressSnapshot> progress;
  std::vector<Notice> notices;
  std::vector<KeptFileReport> kept_files;
  bool kept_files_wanted = true;

private:
  void here() const {
    // A call from the wrong thread fails the test, yet it is still recorded, so the other
    // expectations keep their data.
    EXPECT_EQ(std::this_thread::get_id(), attempt_thread_)
        << "a reporter call came from another thread than the attempt's";
  }
  std::thread::id attempt_thread_;
};

} // namespace lk::backup::testing
