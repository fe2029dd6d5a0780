// Lets threads start a race together. Not std::latch: with the mingw-w64 libstdc++ (GCC 12) a
// latch's wait can miss the arrival that completes it (its atomic wait has no system wait to
// stand on there), and a test hangs under wine.
#pragma once

#include <condition_variable>
#include <mutex>

namespace lk::testkit {

class StartLine {
 public:
  explicit StartLine(int parties) : left_(parties) {}
  StartLine(const StartLine&) = delete;
  StartLine& operator=(const StartLine&) = delete;

  // Waits until every party has arrived.
  void arrive_and_wait() {
    std::unique_lock lk(m_);
    if (--left_ <= 0) {
      all_.notify_all();
      return;
    }
    all_.wait(lk, [&] { return left_ <= 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable all_;
  int left_;
};

}  // namespace lk::testkit
