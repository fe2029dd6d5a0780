// FIFOs for tests of what the store does with them: an open that blocks on one would hold the
// test for ever, so the call runs on its own thread and, past a deadline, the FIFO gets a
// writer that lets a blocked reader go and the test fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

namespace lk::store::testing {

inline void make_fifo(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}

// Runs `call`; false when it was still blocked after the deadline (and had to be freed).
inline bool ends_without_blocking(const std::filesystem::path& fifo,
                                  const std::function<void()>& call) {
  auto done = std::async(std::launch::async, call);
  if (done.wait_for(std::chrono::seconds(20)) == std::future_status::ready) {
    done.get();
    return true;
  }
  for (;;) {
    // A writer releases a reader blocked in open(); a reader releases a writer.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd < 0) fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
    if (done.wait_for(std::chrono::milliseconds(100)) == std::future_status::ready) break;
  }
  done.get();
  return false;
}

}  // namespace lk::store::testing
