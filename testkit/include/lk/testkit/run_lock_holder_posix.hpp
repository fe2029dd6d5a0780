// A child process, made by fork(), that holds the run lock of a folder until it is told to go:
// the lock as another program on the same folder holds it.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "lk/store/fs/os_fs.hpp"
#include "lk/store/run/run_lock.hpp"

namespace lk::testkit {

class RunLockHolder {
 public:
  explicit RunLockHolder(const store::Path& root) {
    int up[2];
    int down[2];
    EXPECT_EQ(::pipe(up), 0);
    EXPECT_EQ(::pipe(down), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(up[0]);
      ::close(down[1]);
      store::OsFs fs;
      auto lock = store::acquire_run_lock(fs, root);
      const char ok = lock ? 'y' : 'n';
      (void)!::write(up[1], &ok, 1);
      char go = 0;
      (void)!::read(down[0], &go, 1);
      if (go == 'k') ::_exit(0);  // "killed": the lock file stays behind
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
  ~RunLockHolder() { finish('r'); }
  RunLockHolder(const RunLockHolder&) = delete;
  RunLockHolder& operator=(const RunLockHolder&) = delete;

  [[nodiscard]] bool acquired() const { return acquired_; }
  // 'r' releases the lock; 'k' ends without releasing.
  void finish(char how) {
    if (pid_ <= 0) return;
    (void)!::write(to_child_, &how, 1);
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

}  // namespace lk::testkit
