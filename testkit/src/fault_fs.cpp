/*
 * Wraps another file system and makes chosen calls fail, hang, run an action first, write short or
 * stop as in a crash. A checked call first asks the shared State, which counts it and matches it
 * against the rules; without a fault it goes on to a scripted answer or to the inner file system.
 * Writers, readers, watches and folders handed out are wrapped as well and share that State, so a
 * rule added later also reaches objects that are already open. The State's mutex guards its fields
 * and is not held while an action or an inner call runs.
 */
#include "lk/testkit/fault_fs.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

#include "lk/store/fs/path_text.hpp"

namespace lk::testkit {

using store::IoError;
using store::Path;

namespace {
// With forward slashes, so that a test's "a/b" picks the same place on every system.
std::string utf8(const Path& p) {
  const std::u8string s = p.generic_u8string();
  return std::string(s.begin(), s.end());
}
}  // namespace

// Owned jointly by the FaultFs and the wrappers it hands out, so a writer that outlives the
// FaultFs still has valid rules and counters.
struct FaultFs::State {
  struct Rule {
    Fault fault;
    // Calls that fitted this rule's op and path so far, counted from when the rule was added.
    std::uint32_t matched = 0;
  };
  mutable std::mutex lock;
  std::vector<Rule> rules;
  // The most bytes one write accepts; zero sets no limit.
  std::size_t max_write = 0;
  std::optional<std::uint64_t> crash_budget;  // bytes still allowed before the crash
  // Once set, each checked call fails with EIO until reset().
  bool crashed = false;
  std::optional<int> dead;  // the errno every call (or every change) fails with
  // When false, only the ops named in changes_the_disk() fail with the dead errno.
  bool dead_reads = true;
  // Given out in order, the last one again and again once the list is used up.
  std::vector<store::FreeSpace> free_answers;
  std::size_t free_next = 0;
  std::optional<store::VolumeInfo> volume_info;
  std::optional<store::VolumeKind> volume_kind;
  std::optional<bool> cloud;
  // Indexed by the value of the FsOp, so kFsOpCount must cover each enumerator.
  std::array<std::uint64_t, kFsOpCount> counts{};
  std::uint64_t written = 0;

  // Counts the call and answers the fault it must fail with, if any.
  std::optional<Fault> fault_for(FsOp op, const Path& a, const Path* b = nullptr) {
    // Actions are gathered under the lock but run after it is dropped: one that hangs, or that
    // calls back into this file system, would otherwise block on the mutex and stop the other
    // callers too.
    std::vector<std::function<void()>> due;
    std::optional<Fault> out;
    {
      std::lock_guard g(lock);
      ++counts[static_cast<std::size_t>(op)];
      // A crash and a dead disk are looked at before the rules, so calls failing this way still
      // raise the op's count but do not use up a rule's matches.
      if (crashed) return Fault{op, {}, 1, 1, IoError::from_posix_errno(EIO), std::nullopt, {}};
      if (dead && (dead_reads || changes_the_disk(op)))
        return Fault{op, {}, 1, 1, IoError::from_posix_errno(*dead), std::nullopt, {}};
      // Rules are tried in the order they were added, and the first that fails the call ends the
      // search; the rules after it do not count this call as a match.
      for (Rule& r : rules) {
        if (r.fault.op != op) continue;
        const std::string& want = r.fault.path_contains;
        // An empty text fits every path. For calls with two paths, such as a rename, a hit in
        // either is enough.
        bool hit = want.empty() || utf8(a).find(want) != std::string::npos ||
                   (b != nullptr && utf8(*b).find(want) != std::string::npos);
        if (!hit) continue;
        std::uint32_t index = ++r.matched;
        // The rule acts on matches nth up to nth + times - 1: with nth 2 and times 3, on matches
        // 2, 3 and 4 but not on 1 or 5. With times 0 there is no upper end.
        if (index < r.fault.nth || (r.fault.times != 0 && index >= r.fault.nth + r.fault.times))
          continue;
        // A rule with an action does not fail the call itself; the search goes on, so a later rule
        // still can.
        if (r.fault.before) {
          due.push_back(r.fault.before);
          continue;
        }
        out = r.fault;
        break;
      }
    }
    // Run on the calling thread before the answer is returned, so the inner call cannot start
    // until the last action is done. This is what hang() builds on.
    for (auto& action : due) action();
    return out;
  }
  // Consulted when die() spares the reads. Syncs and flushes count as changes, and an op not
  // listed counts as a read.
  static bool changes_the_disk(FsOp op) {
    switch (op) {
      case FsOp::CreateDirAll:
      case FsOp::Create:
      case FsOp::Append:
      case FsOp::Rename:
      case FsOp::HardLink:
      case FsOp::CopyFile:
      case FsOp::RemoveFile:
      case FsOp::RemoveDirAll:
      case FsOp::Sync:
      case FsOp::SyncVolume:
      case FsOp::Write:
      case FsOp::Flush:
      case FsOp::WriterSync:
        return true;
      default:
        return false;
    }
  }
  // Whether a writer's call may still fail on purpose.
  bool writer_faults_armed() {
    std::lock_guard g(lock);
    // These three can hit any writer, whatever the rules say.
    if (crashed || crash_budget || dead) return true;
    return std::any_of(rules.begin(), rules.end(), [](const Rule& r) {
      const FsOp op = r.fault.op;
      if (op != FsOp::Write && op != FsOp::Flush && op != FsOp::WriterSync) return false;
      // True while a match that fails is still to come. With nth 2 and times 1 the rule is armed
      // at 0 and 1 matches and spent at 2, since 2 < 2 + 1 - 1 no longer holds.
      return r.fault.times == 0 || r.matched < r.fault.nth + r.fault.times - 1;
    });
  }
  // The same: the error only.
  std::optional<IoError> check(FsOp op, const Path& a, const Path* b = nullptr) {
    auto fault = fault_for(op, a, b);
    if (!fault) return std::nullopt;
    return std::move(fault->error);
  }
  // The same for a link, as a link's failure.
  std::optional<store::LinkFailure> check_link(const Path& from, const Path& to) {
    auto fault = fault_for(FsOp::HardLink, from, &to);
    if (!fault) return std::nullopt;
    // A class named by the rule wins; otherwise it is derived from the error, as for a real
    // failure.
    const store::IoClass c = fault->link_class.value_or(store::classify_io_error(fault->error));
    return store::LinkFailure{from, to, std::move(fault->error), c};
  }
};

namespace {

// Asks the State before each write, flush and sync. Rules are matched against the path the file
// was opened with, so renaming the file while it is open does not change which rules apply.
class FaultWriter final : public store::FsWriter {
 public:
  FaultWriter(std::unique_ptr<store::FsWriter> inner, Path path,
              std::shared_ptr<FaultFs::State> state)
      : inner_(std::move(inner)), path_(std::move(path)), state_(std::move(state)) {}

  // May take fewer bytes than offered, first by the max_write cap and then by the crash budget.
  // With a budget of 10 and two writes of 6, the first takes 6 and leaves 4; the second takes 4,
  // marks the crash and answers 4; the next checked call fails with EIO.
  Result<std::size_t, IoError> write(store::Bytes bytes) override {
    if (auto e = state_->check(FsOp::Write, path_)) return make_unexpected(std::move(*e));
    std::size_t n = bytes.size();
    bool crash_now = false;
    bool armed = false;
    {
      std::lock_guard g(state_->lock);
      if (state_->max_write != 0) n = std::min(n, state_->max_write);
      if (state_->crash_budget) {
        armed = true;
        // Using up the budget exactly is a crash too, so the crash comes with the last allowed
        // byte and not with the one after it.
        if (*state_->crash_budget <= n) {
          n = static_cast<std::size_t>(*state_->crash_budget);
          crash_now = true;
        }
        *state_->crash_budget -= n;
      }
    }
    auto out = bytes.first(n);
    if (!out.empty()) {
      if (auto r = inner_->write_all(out); !r) return make_unexpected(std::move(r.error()));
      // While a budget runs, each write is flushed, so the bytes allowed before the crash do not
      // linger in the inner writer's buffer.
      if (armed) {
        if (auto r = inner_->flush(); !r) return make_unexpected(std::move(r.error()));
      }
    }
    // Reached only when the inner write succeeded, so a failed one adds nothing to the total.
    std::lock_guard g(state_->lock);
    state_->written += n;
    if (crash_now) {
      state_->crashed = true;
      state_->crash_budget.reset();
      // With no byte left to accept, this call itself must report the crash; after a partial write
      // the count is returned and the next call fails instead.
      if (n == 0) return make_unexpected(IoError::from_posix_errno(EIO));
    }
    return n;
  }

  Result<void, IoError> flush() override {
    if (auto e = state_->check(FsOp::Flush, path_)) return make_unexpected(std::move(*e));
    return inner_->flush();
  }

  Result<store::FileIdentity, IoError> identity() const override { return inner_->identity(); }

  Result<void, IoError> sync() override {
    if (auto e = state_->check(FsOp::WriterSync, path_)) return make_unexpected(std::move(*e));
    return inner_->sync();
  }

  // Checked as a Flush, so rules and counts for that op cover both calls.
  Result<void, IoError> start_writeback() override {
    if (auto e = state_->check(FsOp::Flush, path_)) return make_unexpected(std::move(*e));
    return inner_->start_writeback();
  }

  // Checked as a WriterSync, together with sync().
  Result<void, IoError> wait_writeback() override {
    if (auto e = state_->check(FsOp::WriterSync, path_)) return make_unexpected(std::move(*e));
    return inner_->wait_writeback();
  }

  base::FmtResult describe(base::Formatter& f) const override {
    return base::DebugStruct(f, "FaultWriter").field("inner", inner_).finish();
  }

 private:
  std::unique_ptr<store::FsWriter> inner_;
  Path path_;
  std::shared_ptr<FaultFs::State> state_;
};

// read() and read_at() share the Read op, so a rule's nth counts them together. size() is passed
// on without a check.
class FaultReader final : public store::FsReader {
 public:
  FaultReader(std::unique_ptr<store::FsReader> inner, Path path,
              std::shared_ptr<FaultFs::State> state)
      : inner_(std::move(inner)), path_(std::move(path)), state_(std::move(state)) {}

  Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override {
    if (auto e = state_->check(FsOp::Read, path_)) return make_unexpected(std::move(*e));
    return inner_->read(buf);
  }
  Result<std::size_t, IoError> read_at(std::uint64_t offset, std::span<std::uint8_t> buf) override {
    if (auto e = state_->check(FsOp::Read, path_)) return make_unexpected(std::move(*e));
    return inner_->read_at(offset, buf);
  }
  Result<std::uint64_t, IoError> size() override { return inner_->size(); }
  base::FmtResult describe(base::Formatter& f) const override {
    return base::DebugStruct(f, "FaultReader").field("inner", inner_).finish();
  }

 private:
  std::unique_ptr<store::FsReader> inner_;
  Path path_;
  std::shared_ptr<FaultFs::State> state_;
};

// Hands out the inner watch's verdict, made worse by faults: a SyncVolume fault or a writer fault
// still to come turns it into a failure.
class FaultWatch final : public store::VolumeWatch {
 public:
  FaultWatch(std::unique_ptr<store::VolumeWatch> inner, Path path,
             std::shared_ptr<FaultFs::State> state)
      : inner_(std::move(inner)), path_(std::move(path)), state_(std::move(state)) {}

 protected:
  bool sync_once() override {
    // Here the inner watch is not asked to sync at all.
    if (state_->check(FsOp::SyncVolume, path_)) return false;
    // The inner watch syncs either way, as a real one would with a file's write failing.
    const bool clean = inner_->sync_clean();
    // Asked after the inner sync, so a rule added while it ran is seen as well.
    return clean && !state_->writer_faults_armed();
  }

 private:
  std::unique_ptr<store::VolumeWatch> inner_;
  Path path_;
  std::shared_ptr<FaultFs::State> state_;
};

// The inner file system's folder, held open as it holds it.
class FaultFolder final : public store::FsFolder {
 public:
  FaultFolder(std::unique_ptr<store::FsFolder> inner, std::shared_ptr<FaultFs::State> state)
      : inner_(std::move(inner)), state_(std::move(state)) {}

  const Path& path() const override { return inner_->path(); }

  Result<std::optional<store::FileStat>, IoError> stat(std::string_view name) const override {
    if (auto e = state_->check(FsOp::Stat, entry(name))) return make_unexpected(std::move(*e));
    return inner_->stat(name);
  }

  Result<std::unique_ptr<store::FsFolder>, IoError> open_folder(
      std::string_view name) const override {
    if (auto e = state_->check(FsOp::OpenFolder, entry(name)))
      return make_unexpected(std::move(*e));
    // The subfolder is wrapped in turn, so faults follow the caller down the tree.
    return wrap(inner_->open_folder(name), state_);
  }

  Result<void, store::LinkFailure> hard_link(std::string_view name, const store::FsFolder& to,
                                             std::string_view to_name) const override {
    // The joined paths serve only to match the rules; the inner call gets the bare names.
    if (auto failure = state_->check_link(entry(name), to.path() / store::path_from_utf8(to_name)))
      return make_unexpected(std::move(*failure));
    // The inner folder links only to a folder of its own kind.
    const auto* other = dynamic_cast<const FaultFolder*>(&to);
    return inner_->hard_link(name, other != nullptr ? *other->inner_ : to, to_name);
  }

  Result<store::FileIdentity, IoError> file_identity(std::string_view name) const override {
    if (auto e = state_->check(FsOp::FileIdentity, entry(name)))
      return make_unexpected(std::move(*e));
    return inner_->file_identity(name);
  }

  // Passes an error on as it is and wraps a success. Shared by FaultFs::open_folder() and by
  // folders opened from a folder.
  static Result<std::unique_ptr<store::FsFolder>, IoError> wrap(
      Result<std::unique_ptr<store::FsFolder>, IoError> opened,
      const std::shared_ptr<FaultFs::State>& state) {
    if (!opened) return opened;
    return std::unique_ptr<store::FsFolder>(
        std::make_unique<FaultFolder>(std::move(*opened), state));
  }

 private:
  // Builds the full path, so a rule written for "a/b" also fits a call for "b" made through the
  // open folder "a".
  Path entry(std::string_view name) const { return path() / store::path_from_utf8(name); }

  std::unique_ptr<store::FsFolder> inner_;
  std::shared_ptr<FaultFs::State> state_;
};

}  // namespace

FaultFs::FaultFs(std::shared_ptr<const store::StoreFs> inner)
    : ForwardingFs(std::move(inner)), state_(std::make_shared<State>()) {}

void FaultFs::fail(Fault fault) {
  std::lock_guard g(state_->lock);
  // Matches start at zero, so nth counts calls from now on and not those made before.
  state_->rules.push_back(State::Rule{std::move(fault), 0});
}

void FaultFs::fail(FsOp op, int err, std::string path_contains, std::uint32_t nth,
                   std::uint32_t times) {
  Fault fault{op,    std::move(path_contains),       nth,
              times, IoError::from_posix_errno(err), std::nullopt, {}};
  // link(2) answers EPERM where the file system has no links; elsewhere the same code may
  // stand for no more than "access denied" (as on Windows, where EACCES maps to it too).
  if (op == FsOp::HardLink && err == EPERM) fault.link_class = store::IoClass::Unsupported;
  fail(std::move(fault));
}

// Waits until a call has reached the hang, and answers false if none has in time. The mark is not
// cleared by release(), so a later wait returns true at once.
bool FsHang::wait_held(std::chrono::milliseconds within) const {
  std::unique_lock g(m_);
  return cv_.wait_for(g, within, [&] { return held_; });
}

// Lasting: later calls that reach the same hang pass through without stopping.
void FsHang::release() {
  std::lock_guard g(m_);
  released_ = true;
  cv_.notify_all();
}

// Runs on the thread of the call being held. It announces itself first, for wait_held(), and then
// waits without a time limit, so a hang that is never released blocks that call for good.
void FsHang::hold() {
  std::unique_lock g(m_);
  held_ = true;
  cv_.notify_all();
  cv_.wait(g, [&] { return released_; });
}

// The action and the caller share the FsHang, so it stays alive until both have let go. The usual
// order is wait_held(), then whatever must happen during the call, then release().
std::shared_ptr<FsHang> FaultFs::hang(FsOp op, std::string path_contains, std::uint32_t nth,
                                      std::uint32_t times) {
  auto hang = std::make_shared<FsHang>();
  before(op, std::move(path_contains), nth, times, [hang] { hang->hold(); });
  return hang;
}

// Adds a rule that only runs the action. Because before is set, fault_for() never takes an error
// from it.
void FaultFs::before(FsOp op, std::string path_contains, std::uint32_t nth, std::uint32_t times,
                     std::function<void()> action) {
  Fault fault;
  fault.op = op;
  fault.path_contains = std::move(path_contains);
  fault.nth = nth;
  fault.times = times;
  fault.before = std::move(action);
  fail(std::move(fault));
}

// Applies to writers already open too; zero lifts the cap.
void FaultFs::short_writes(std::size_t max_per_write) {
  std::lock_guard g(state_->lock);
  state_->max_write = max_per_write;
}

// Counted from this call on, over all writers together. A budget of 0 lets no byte through: the
// next write fails and marks the crash.
void FaultFs::crash_after_bytes(std::uint64_t bytes) {
  std::lock_guard g(state_->lock);
  state_->crash_budget = bytes;
}

// With reads_too false, calls such as Stat, Open and Read go on working while Create, Write and
// Sync fail.
void FaultFs::die(int err, bool reads_too) {
  std::lock_guard g(state_->lock);
  state_->dead = err;
  state_->dead_reads = reads_too;
}

bool FaultFs::crashed() const {
  std::lock_guard g(state_->lock);
  return state_->crashed;
}

// Starts again at the first answer; an empty list hands the question back to the inner file
// system.
void FaultFs::script_free_space(std::vector<store::FreeSpace> answers) {
  std::lock_guard g(state_->lock);
  state_->free_answers = std::move(answers);
  state_->free_next = 0;
}

// An empty optional brings back the inner file system's own answer; the same holds for the two
// setters below.
void FaultFs::set_volume_info(std::optional<store::VolumeInfo> info) {
  std::lock_guard g(state_->lock);
  state_->volume_info = std::move(info);
}

void FaultFs::set_volume_kind(std::optional<store::VolumeKind> kind) {
  std::lock_guard g(state_->lock);
  state_->volume_kind = kind;
}

void FaultFs::set_cloud_state(std::optional<bool> managed) {
  std::lock_guard g(state_->lock);
  state_->cloud = managed;
}

// Clears faults and scripted answers, after which open writers work again since they share the
// State. The call counts and the byte total are kept, and a call already waiting in a hang is not
// released.
void FaultFs::reset() {
  std::lock_guard g(state_->lock);
  state_->rules.clear();
  state_->max_write = 0;
  state_->crash_budget.reset();
  state_->crashed = false;
  state_->dead.reset();
  state_->free_answers.clear();
  state_->free_next = 0;
  state_->volume_info.reset();
  state_->volume_kind.reset();
  state_->cloud.reset();
}

// Includes the calls that were made to fail.
std::uint64_t FaultFs::calls(FsOp op) const {
  std::lock_guard g(state_->lock);
  return state_->counts[static_cast<std::size_t>(op)];
}

// Bytes the inner writers took through FaultWriter; copy_file() does not add to it.
std::uint64_t FaultFs::bytes_written() const {
  std::lock_guard g(state_->lock);
  return state_->written;
}

base::FmtResult FaultFs::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "FaultFs").field("inner", inner()).finish_non_exhaustive();
}

Result<void, IoError> FaultFs::create_dir_all(const Path& path) const {
  if (auto e = state_->check(FsOp::CreateDirAll, path)) return make_unexpected(std::move(*e));
  return inner().create_dir_all(path);
}

Result<std::unique_ptr<store::FsWriter>, IoError> FaultFs::create(const Path& path) const {
  // Checked before the inner call, so an injected failure leaves no new file behind.
  if (auto e = state_->check(FsOp::Create, path)) return make_unexpected(std::move(*e));
  auto w = inner().create(path);
  if (!w) return make_unexpected(std::move(w.error()));
  return std::unique_ptr<store::FsWriter>(
      std::make_unique<FaultWriter>(std::move(*w), path, state_));
}

Result<std::unique_ptr<store::FsWriter>, IoError> FaultFs::append(const Path& path) const {
  if (auto e = state_->check(FsOp::Append, path)) return make_unexpected(std::move(*e));
  auto w = inner().append(path);
  if (!w) return make_unexpected(std::move(w.error()));
  return std::unique_ptr<store::FsWriter>(
      std::make_unique<FaultWriter>(std::move(*w), path, state_));
}

Result<std::unique_ptr<store::FsReader>, IoError> FaultFs::open(const Path& path) const {
  if (auto e = state_->check(FsOp::Open, path)) return make_unexpected(std::move(*e));
  auto r = inner().open(path);
  if (!r) return make_unexpected(std::move(r.error()));
  return std::unique_ptr<store::FsReader>(
      std::make_unique<FaultReader>(std::move(*r), path, state_));
}

Result<void, IoError> FaultFs::rename(const Path& from, const Path& to) const {
  // Both paths are offered to the rules, so one may name either the source or the target.
  if (auto e = state_->check(FsOp::Rename, from, &to)) return make_unexpected(std::move(*e));
  return inner().rename(from, to);
}

Result<void, IoError> FaultFs::rename_new(const Path& from, const Path& to) const {
  // Shares the Rename op with rename(), so a rule or a count does not tell the two apart.
  if (auto e = state_->check(FsOp::Rename, from, &to)) return make_unexpected(std::move(*e));
  return inner().rename_new(from, to);
}

Result<void, store::LinkFailure> FaultFs::hard_link(const Path& from, const Path& to) const {
  if (auto failure = state_->check_link(from, to)) return make_unexpected(std::move(*failure));
  return inner().hard_link(from, to);
}

Result<std::uint64_t, IoError> FaultFs::copy_file(const Path& from, const Path& to) const {
  if (auto e = state_->check(FsOp::CopyFile, from, &to)) return make_unexpected(std::move(*e));
  return inner().copy_file(from, to);
}

Result<void, IoError> FaultFs::remove_file(const Path& path) const {
  if (auto e = state_->check(FsOp::RemoveFile, path)) return make_unexpected(std::move(*e));
  return inner().remove_file(path);
}

Result<void, IoError> FaultFs::remove_dir_all(const Path& path) const {
  if (auto e = state_->check(FsOp::RemoveDirAll, path)) return make_unexpected(std::move(*e));
  return inner().remove_dir_all(path);
}

Result<void, IoError> FaultFs::remove_empty_dir(const Path& path) const {
  // Counts as RemoveDirAll, together with remove_dir_all().
  if (auto e = state_->check(FsOp::RemoveDirAll, path)) return make_unexpected(std::move(*e));
  return inner().remove_empty_dir(path);
}

Result<std::optional<store::FileStat>, IoError> FaultFs::stat(const Path& path) const {
  if (auto e = state_->check(FsOp::Stat, path)) return make_unexpected(std::move(*e));
  return inner().stat(path);
}

Result<std::vector<store::DirEntry>, IoError> FaultFs::read_dir(const Path& path) const {
  if (auto e = state_->check(FsOp::ReadDir, path)) return make_unexpected(std::move(*e));
  return inner().read_dir(path);
}

Result<store::FileIdentity, IoError> FaultFs::file_identity(const Path& path) const {
  if (auto e = state_->check(FsOp::FileIdentity, path)) return make_unexpected(std::move(*e));
  return inner().file_identity(path);
}

Result<store::FreeSpace, IoError> FaultFs::free_space(const Path& path) const {
  // A fault comes before the scripted answers and does not use one up.
  if (auto e = state_->check(FsOp::FreeSpace, path)) return make_unexpected(std::move(*e));
  {
    std::lock_guard g(state_->lock);
    if (!state_->free_answers.empty()) {
      // With two answers, the calls get the first, the second, and then the second again: the
      // index is held at size - 1.
      std::size_t i = std::min(state_->free_next, state_->free_answers.size() - 1);
      state_->free_next = i + 1;
      return state_->free_answers[i];
    }
  }
  return inner().free_space(path);
}

Result<store::VolumeInfo, IoError> FaultFs::volume_info(const Path& path) const {
  if (auto e = state_->check(FsOp::VolumeInfo, path)) return make_unexpected(std::move(*e));
  {
    // The block ends the lock before the inner file system is asked.
    std::lock_guard g(state_->lock);
    if (state_->volume_info) return *state_->volume_info;
  }
  return inner().volume_info(path);
}

Result<void, IoError> FaultFs::sync(const Path& path) const {
  if (auto e = state_->check(FsOp::Sync, path)) return make_unexpected(std::move(*e));
  return inner().sync(path);
}

Result<void, IoError> FaultFs::sync_volume(const Path& path) const {
  if (auto e = state_->check(FsOp::SyncVolume, path)) return make_unexpected(std::move(*e));
  return inner().sync_volume(path);
}

// Opening a watch is not checked; SyncVolume faults strike when the watch syncs. A null watch is
// passed on as null and not wrapped.
std::unique_ptr<store::VolumeWatch> FaultFs::watch_volume(const Path& path) const {
  auto inner_watch = inner().watch_volume(path);
  if (!inner_watch) return nullptr;
  return std::make_unique<FaultWatch>(std::move(inner_watch), path, state_);
}

Result<std::unique_ptr<store::FsFolder>, IoError> FaultFs::open_folder(const Path& path) const {
  if (auto e = state_->check(FsOp::OpenFolder, path)) return make_unexpected(std::move(*e));
  return FaultFolder::wrap(inner().open_folder(path), state_);
}

Result<std::uint32_t, IoError> FaultFs::link_count(const Path& path) const {
  if (auto e = state_->check(FsOp::LinkCount, path)) return make_unexpected(std::move(*e));
  return inner().link_count(path);
}

Result<store::VolumeKind, IoError> FaultFs::volume_kind(const Path& path) const {
  if (auto e = state_->check(FsOp::VolumeKind, path)) return make_unexpected(std::move(*e));
  {
    std::lock_guard g(state_->lock);
    if (state_->volume_kind) return *state_->volume_kind;
  }
  return inner().volume_kind(path);
}

Result<bool, IoError> FaultFs::cloud_state(const Path& path) const {
  if (auto e = state_->check(FsOp::CloudState, path)) return make_unexpected(std::move(*e));
  {
    std::lock_guard g(state_->lock);
    if (state_->cloud) return *state_->cloud;
  }
  return inner().cloud_state(path);
}

// Each call in the process gets a different number, and the atomic counter keeps that true across
// threads.
std::uint64_t unused_volume_serial() {
  static std::atomic<std::uint64_t> next{0x7e57'0000'0000'0000};
  return next.fetch_add(1);
}

}  // namespace lk::testkit
