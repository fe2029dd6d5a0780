// The run lock across processes made by fork(), and the probe's way to the lock file; on Windows
// the same rules are shown by os_fs_test_win (a second opener of the lock file, reparse points
// on the way) and by morvel.exe itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

#include "fs/write_lock_posix.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/resume_token.hpp"
#include "lk/store/run/run_lock.hpp"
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
    auto mine = acquire_run_lock(fs, dir.path());
    ASSERT_FALSE(mine);
    EXPECT_TRUE(mine.error().is<StoreError::InUse>());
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

}  // namespace
}  // namespace lk::store
