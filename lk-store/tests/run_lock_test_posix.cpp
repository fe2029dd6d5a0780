// The run lock across processes made by fork(), and the probe's way to the lock file; on Windows
// the same rules are shown by os_fs_test_win (a second opener of the lock file, reparse points
// on the way) and by morvel.exe itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sys/mman.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <vector>

#include "fs/write_lock_posix.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/lock_probe.hpp"
#include "lk/store/run/resume_token.hpp"
#include "lk/store/run/run_lock.hpp"
#include "lk/store/snapshot/publish.hpp"
#include "lk/testkit/forwarding_fs.hpp"
#include "lk/testkit/run_lock_holder_posix.hpp"
#include "temp_dir.hpp"

namespace lk::store {
namespace {

using testing::TempDir;
using testing::write_text;
using LockHolder = testkit::RunLockHolder;

TEST(RunLock, HeldByAnotherProcess) {
  TempDir dir;
  {
    LockHolder child(dir.path());
    ASSERT_TRUE(child.acquired());
    EXPECT_EQ(run_lock_held(OsFs(), dir.path()).value(), true);
    OsFs fs;
    // A probe here only reads the lock, so a conflict is always a holder: answered at once,
    // without the wait that the instant of a probe needs where a probe is an open.
    std::vector<std::chrono::milliseconds> waits;
    const RetrySleep recorded = [&](std::chrono::milliseconds d) { waits.push_back(d); };
    EXPECT_FALSE(fs.probe_blocks_takers());
    auto mine = acquire_run_lock(fs, dir.path(), recorded);
    ASSERT_FALSE(mine);
    EXPECT_TRUE(mine.error().is<StoreError::InUse>());
    EXPECT_TRUE(waits.empty());
    EXPECT_EQ(run_lock_held(OsFs(), dir.path()).value(), true);  // the probe took nothing
  }
  EXPECT_EQ(run_lock_held(OsFs(), dir.path()).value(), false);
  EXPECT_FALSE(std::filesystem::exists(lock_path(dir.path())));

  // A holder that ended without letting go leaves its file, which is free.
  LockHolder crashed(dir.path());
  ASSERT_TRUE(crashed.acquired());
  crashed.finish('k');
  EXPECT_TRUE(std::filesystem::exists(lock_path(dir.path())));
  EXPECT_EQ(run_lock_held(OsFs(), dir.path()).value(), false);
  OsFs fs;
  auto taken = acquire_run_lock(fs, dir.path());
  ASSERT_TRUE(taken);
  EXPECT_EQ(run_lock_held(OsFs(), dir.path()).value(), true);
}

// The probe reaches the lock as every store operation reaches its file: a link on the way or at
// the lock's name, or a lock that is no regular file, is refused with the store's own words,
// never followed (here to a lock that someone holds) and never waited on.
TEST(RunLock, TheProbeRefusesALinkOrAFifoOnItsWay) {
  TempDir elsewhere;
  OsFs fs;
  auto other = acquire_run_lock(fs, elsewhere.path());
  ASSERT_TRUE(other);
  struct Row {
    const char* what;
    std::function<void(const Path& root)> plant;
    std::string says;
  };
  const Row rows[] = {
      {"the state folder is a link",
       [&](const Path& root) {
         ASSERT_EQ(::symlink(state_dir(elsewhere.path()).c_str(), state_dir(root).c_str()), 0);
       },
       ".lumenrik-run is a symbolic link, which the store does not follow"},
      {"the lock is a link",
       [&](const Path& root) {
         std::filesystem::create_directories(state_dir(root));
         ASSERT_EQ(::symlink(lock_path(elsewhere.path()).c_str(), lock_path(root).c_str()), 0);
       },
       "lock is a symbolic link, which the store does not follow"},
      {"the lock is a FIFO",
       [&](const Path& root) {
         std::filesystem::create_directories(state_dir(root));
         ASSERT_EQ(::mkfifo(lock_path(root).c_str(), 0600), 0);
       },
       "not a regular file"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    TempDir dir;
    row.plant(dir.path());
    auto held = run_lock_held(fs, dir.path());
    ASSERT_FALSE(held) << "answered " << *held;
    const auto* io = held.error().get_if<StoreError::Io>();
    ASSERT_NE(io, nullptr) << held.error().display();
    EXPECT_EQ(io->op, "lock");
    EXPECT_EQ(io->path, lock_path(dir.path()));
    EXPECT_EQ(io->source.text, row.says);
  }
}

TEST(RunLock, ALockOnAFileNoLongerAtThePathIsWorthNothing) {
  // The race the holders' check closes, played step by step: one opens the lock file, the
  // holder lets go (removing the file), a third takes a new lock file, then the first locks.
  TempDir dir;
  OsFs fs;
  auto first = acquire_run_lock(fs, dir.path());
  ASSERT_TRUE(first);
  int late = ::open(lock_path(dir.path()).c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(late, 0);
  EXPECT_EQ(posix::lock_and_confirm(late, lock_path(dir.path())).value(),
            posix::LockOutcome::Conflict);
  ASSERT_TRUE(first->release());
  EXPECT_EQ(posix::lock_and_confirm(late, lock_path(dir.path())).value(),
            posix::LockOutcome::Replaced);
  auto third = acquire_run_lock(fs, dir.path());
  ASSERT_TRUE(third);
  EXPECT_EQ(posix::lock_and_confirm(late, lock_path(dir.path())).value(),
            posix::LockOutcome::Replaced);
  ::close(late);
  EXPECT_EQ(run_lock_held(OsFs(), dir.path()).value(), true);
}

TEST(RunLock, ANewFileTakenFromItsNameBeforeTheLockIsWorthNothing) {
  // A file made with O_EXCL is confirmed by its link count alone: removed in the window before
  // the lock it is refused whatever the path names now, held by another opener it conflicts,
  // and with a second name it is refused outright.
  TempDir dir;
  const Path path = dir.path() / "new";
  auto made = [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); };

  int removed = made();
  ASSERT_GE(removed, 0);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  int successor = made();  // another opener's file at the same path
  ASSERT_GE(successor, 0);
  EXPECT_EQ(posix::lock_new_file(removed).value(), posix::LockOutcome::Replaced);
  EXPECT_EQ(posix::lock_new_file(successor).value(), posix::LockOutcome::Locked);
  int second = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(second, 0);
  EXPECT_EQ(posix::lock_new_file(second).value(), posix::LockOutcome::Conflict);
  ::close(second);
  ::close(successor);
  ::close(removed);

  ASSERT_EQ(::unlink(path.c_str()), 0);
  int linked = made();
  ASSERT_GE(linked, 0);
  ASSERT_EQ(::link(path.c_str(), (dir.path() / "elsewhere").c_str()), 0);
  EXPECT_FALSE(posix::lock_new_file(linked));
  ::close(linked);
}

TEST(RunLock, NeverTwoHoldersWhileHoldersComeAndGo) {
  // Each holder removes its file as it lets go. A process that opened the old file just before,
  // or made a new one and was overtaken before it could lock it, must not end up holding a lock
  // on a file no longer at the path while someone else holds the new one: after locking, it
  // compares the file it holds with the one at the path. Enough processes that some are
  // pre-empted inside those windows.
  TempDir dir;
  constexpr int kProcesses = 6;
  constexpr int kRounds = 150;
  Path marker = dir / "holder";
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      OsFs fs;
      int held = 0;
      while (held < kRounds) {
        auto lock = acquire_run_lock(fs, dir.path());
        if (!lock) {  // someone else holds it: try again
          ::sched_yield();
          continue;
        }
        // Only one holder at a time can make the marker.
        int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) ::_exit(2);
        ::close(fd);
        ::unlink(marker.c_str());
        if (!lock->release()) ::_exit(3);
        ++held;
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "two holders at once";
  }
  EXPECT_EQ(run_lock_held(OsFs(), dir.path()).value(), false);
}

// OsFs on which, just after the lock file is opened, its folder moves aside (as a discard or
// publishing that let go of it an instant before would move it).
class MovesAsideAfterTheOpen final : public testkit::ForwardingFs {
 public:
  explicit MovesAsideAfterTheOpen(const StoreFs& inner) : ForwardingFs(inner) {}
  Result<std::unique_ptr<FsWriter>, IoError> append(const Path& p) const override {
    auto w = inner().append(p);
    if (w && !moved_) {
      moved_ = true;
      std::filesystem::rename(p.parent_path(), p.parent_path().parent_path() / kRetiredStateFolder);
    }
    return w;
  }

 private:
  mutable bool moved_ = false;
};

TEST(RunLock, AFileMovedAsideWithItsFolderAfterTheOpenIsNeverHeld) {
  // The folder the file was opened in moved with it, so a look from that folder finds it in
  // place; the look from the root does not.
  for (const bool existing : {true, false}) {
    SCOPED_TRACE(existing ? "an existing folder's lock" : "a start's lock");
    TempDir dir;
    write_text(lock_path(dir.path()), "left behind\n");
    OsFs os;
    MovesAsideAfterTheOpen fs(os);
    const Path retired_lock = dir / std::string(kRetiredStateFolder) / std::string(kLockFile);
    if (existing) {
      auto lock = acquire_existing_run_lock(fs, dir.path());
      ASSERT_TRUE(lock) << lock.error().display();
      EXPECT_FALSE(lock->has_value()) << "holds the lock of a folder moved aside";
    } else {
      auto lock = acquire_run_lock(fs, dir.path());
      ASSERT_TRUE(lock) << lock.error().display();
      EXPECT_EQ(lock->path(), lock_path(dir.path()));
      EXPECT_TRUE(*names_held_file(os, lock_path(dir.path()), lock->file()));
    }
    EXPECT_FALSE(*lock_file_held(os, retired_lock));
  }
}

TEST(RunLock, AReleaseRemovesOnlyTheFileItHolds) {
  // Its folder was moved aside by someone who did not hold the lock, and another run made a
  // new one: the release leaves that run's lock file alone.
  TempDir dir;
  OsFs fs;
  auto mine = acquire_run_lock(fs, dir.path());
  ASSERT_TRUE(mine);
  std::filesystem::rename(state_dir(dir.path()), dir / "elsewhere");
  auto theirs = acquire_run_lock(fs, dir.path());
  ASSERT_TRUE(theirs) << theirs.error().display();
  ASSERT_TRUE(mine->release());
  EXPECT_TRUE(std::filesystem::exists(lock_path(dir.path())));
  EXPECT_TRUE(*run_lock_held(OsFs(), dir.path()));
  EXPECT_TRUE(std::filesystem::exists(dir / "elsewhere" / std::string(kLockFile)));
}

// What the processes of the stress test below share: how many hold the run lock right now,
// the most ever at once, and how many held a lock file that the destination's own
// ".lumenrik-run/lock" did not name when they got it.
struct Holders {
  std::atomic<int> now{0};
  std::atomic<int> most{0};
  std::atomic<int> foreign{0};
  std::atomic<int> held{0};
};

// Counts this process's hold of the run lock from the moment the test has it to the moment the
// holder lets go: when the lock file is removed by name (a release), or else when it is closed,
// or when the holder moves the state folder aside (the retired folder is no run's).
class CountingFs final : public testkit::ForwardingFs {
 public:
  CountingFs(const StoreFs& inner, Holders& shared) : ForwardingFs(inner), shared_(&shared) {}

  void enter(RunLock& lock, const Path& root) const {
    const int n = shared_->now.fetch_add(1) + 1;
    int most = shared_->most.load();
    while (n > most && !shared_->most.compare_exchange_weak(most, n)) {
    }
    shared_->held.fetch_add(1);
    counted_ = true;
    auto same = names_held_file(inner(), lock_path(root), lock.file());
    if (!same || !*same) shared_->foreign.fetch_add(1);
  }

  Result<std::unique_ptr<FsWriter>, IoError> create(const Path& p) const override {
    return wrap(p, inner().create(p));
  }
  Result<std::unique_ptr<FsWriter>, IoError> append(const Path& p) const override {
    return wrap(p, inner().append(p));
  }
  Result<void, IoError> remove_file(const Path& p) const override {
    if (p.filename() == kLockFile) leave();
    return inner().remove_file(p);
  }
  // Moved aside, the folder is no run's any more: its holder holds the retired folder, and a
  // new run may take a new state folder.
  Result<void, IoError> rename(const Path& from, const Path& to) const override {
    if (from.filename() == kStateFolder) leave();
    return inner().rename(from, to);
  }

 private:
  class Writer final : public FsWriter {
   public:
    Writer(std::unique_ptr<FsWriter> inner, const CountingFs* fs)
        : inner_(std::move(inner)), fs_(fs) {}
    ~Writer() override {
      inner_.reset();
      fs_->leave();
    }
    Result<std::size_t, IoError> write(Bytes b) override { return inner_->write(b); }
    Result<void, IoError> flush() override { return inner_->flush(); }
    Result<void, IoError> sync() override { return inner_->sync(); }
    Result<FileIdentity, IoError> identity() const override { return inner_->identity(); }
    base::FmtResult describe(base::Formatter& f) const override { return inner_->describe(f); }

   private:
    std::unique_ptr<FsWriter> inner_;
    const CountingFs* fs_;
  };

  Result<std::unique_ptr<FsWriter>, IoError> wrap(
      const Path& p, Result<std::unique_ptr<FsWriter>, IoError> w) const {
    if (!w || p.filename() != kLockFile) return w;
    return std::unique_ptr<FsWriter>(std::make_unique<Writer>(std::move(*w), this));
  }
  // Only the lock's writer is ever counted, and only one at a time in a process.
  void leave() const {
    if (!counted_) return;
    counted_ = false;
    shared_->now.fetch_sub(1);
  }

  Holders* shared_;
  mutable bool counted_ = false;
};

TEST(RunLock, OneHolderWhileRunsComeAndGoAndOthersDiscardAndPublish) {
  // Processes taking and letting go of the run lock as starts do (the state folder made when
  // missing) and as discards do (an existing one only), beside processes that discard the run
  // folder and that publish it. A lock opened just before a discard or publishing moves the
  // folder aside must not be held once it is locked; a discard and publishing hold the lock
  // until the retired folder is gone. Shared memory counts the holders.
  TempDir dir;
  const Path root = dir.path();
  void* mem = ::mmap(nullptr, sizeof(Holders), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS,
                     -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  auto* shared = new (mem) Holders();
  enum class Role { Start, Existing, Discard, Publish };
  const Role roles[] = {Role::Start,   Role::Start,   Role::Start,   Role::Existing,
                        Role::Existing, Role::Existing, Role::Discard, Role::Discard,
                        Role::Discard, Role::Publish, Role::Publish};
  constexpr int kRounds = 300;
  std::vector<pid_t> children;
  for (Role role : roles) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      OsFs os;
      CountingFs fs(os, *shared);
      for (int round = 0; round < kRounds; ++round) {
        std::optional<RunLock> lock;
        if (role == Role::Existing) {
          auto taken = acquire_existing_run_lock(fs, root);
          if (taken && *taken) lock = std::move(**taken);
        } else {
          auto taken = acquire_run_lock(fs, root);
          if (taken) lock = std::move(*taken);
        }
        if (!lock) {
          ::sched_yield();
          continue;
        }
        fs.enter(*lock, root);
        if (role == Role::Discard) {
          (void)discard_state_folder(fs, root, *lock);
        } else if (role == Role::Publish) {
          // publish_run under a held lock retires whatever journal is there.
          if (auto j = fs.create(journal_path(root))) j->reset();
          (void)publish_run(fs, root, *lock);
        }
        (void)lock->release();
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(shared->most.load(), 1) << "two holders at once";
  EXPECT_EQ(shared->foreign.load(), 0) << "locks held of a file the folder does not name";
  EXPECT_GT(shared->held.load(), 0);
  shared->~Holders();
  ::munmap(mem, sizeof(Holders));
}

}  // namespace
}  // namespace lk::store
