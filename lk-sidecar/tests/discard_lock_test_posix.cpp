// A discard against a run folder whose lock another process holds.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "lk/sidecar/backend.hpp"
#include "lk/store/fs/os_fs.hpp"
#include "lk/store/run/layout.hpp"
#include "lk/store/run/run_lock.hpp"
#include "os_helpers.hpp"

namespace lk::sidecar {
namespace {

namespace fs = std::filesystem;

// A child process that holds the run lock of `root` until the pipe closes.
class LockHolder {
 public:
  explicit LockHolder(const fs::path& root) {
    int up[2];
    int down[2];
    EXPECT_EQ(::pipe(up), 0);
    EXPECT_EQ(::pipe(down), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      store::OsFs osfs;
      auto lock = store::acquire_run_lock(osfs, root);
      const char ok = lock ? 'y' : 'n';
      (void)!::write(up[1], &ok, 1);
      char go = 0;
      (void)!::read(down[0], &go, 1);
      if (lock) (void)lock->release();
      ::_exit(0);
    }
    ::close(up[1]);
    ::close(down[0]);
    to_child_ = down[1];
    char ok = 0;
    EXPECT_EQ(::read(up[0], &ok, 1), 1);
    ::close(up[0]);
    acquired_ = ok == 'y';
  }
  ~LockHolder() { release(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  [[nodiscard]] bool acquired() const { return acquired_; }
  void release() {
    if (pid_ <= 0) return;
    ::close(to_child_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int to_child_ = -1;
  bool acquired_ = false;
};

TEST(Discard, ARunLockHeldByAnotherProcessRefusesAndRemovesNothing) {
  const fs::path root = testing::make_temp_folder("lk-discard-held-");
  fs::create_directories(root / "U");
  std::ofstream(root / "U" / "x.lk-part") << "part";
  fs::create_directories(root / store::kStateFolder);
  std::ofstream(store::journal_path(root)) << "journal";
  RealBackend backend(usbmux::MuxConfig{}, nullptr, std::make_shared<store::OsFs>(), "0.1.0",
                      std::make_shared<store::BaseCache>());
  const BackupDiscardParams params{root.string(), std::nullopt};
  {
    LockHolder other(root);
    ASSERT_TRUE(other.acquired());
    auto r = backend.discard_run(params, wire::CancelToken());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, ErrorCode::BusyBackupRunning);
    EXPECT_EQ(r.error().message, "resume rejected by R6Lock: the run folder's lock is held");
    EXPECT_TRUE(fs::exists(root / "U" / "x.lk-part"));
    EXPECT_TRUE(fs::exists(store::journal_path(root)));
    EXPECT_TRUE(fs::exists(store::lock_path(root)));
    EXPECT_EQ(store::run_lock_held(store::OsFs(), root).value(), true) << "the holder kept it";
  }
  // Once the holder has let go, the same discard goes through.
  auto r = backend.discard_run(params, wire::CancelToken());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_FALSE(fs::exists(root / "U" / "x.lk-part"));
  EXPECT_FALSE(fs::exists(root / store::kStateFolder));
  fs::remove_all(root);
}

}  // namespace
}  // namespace lk::sidecar
