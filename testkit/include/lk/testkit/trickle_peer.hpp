// A hostile loopback peer that stretches its reply: once a client connects it sends its bytes
// one at a time with a pause between them, to show that a deadline holds however bytes arrive.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace lk::testkit {

class TricklePeer {
 public:
  // `prefix` goes out at once on connection (an earlier, prompt answer); `bytes` trickle.
  explicit TricklePeer(std::vector<std::uint8_t> bytes,
                       std::chrono::milliseconds gap = std::chrono::milliseconds(100),
                       std::vector<std::uint8_t> prefix = {});
  ~TricklePeer();
  TricklePeer(const TricklePeer&) = delete;
  TricklePeer& operator=(const TricklePeer&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  // Bytes sent so far.
  [[nodiscard]] std::size_t sent() const;
  [[nodiscard]] std::size_t total() const { return bytes_.size(); }

 private:
  void run();

  std::vector<std::uint8_t> bytes_;
  std::vector<std::uint8_t> prefix_;
  std::chrono::milliseconds gap_;
  int listen_fd_ = -1;
  std::uint16_t port_ = 0;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::size_t sent_ = 0;
  std::thread thread_;
};

}  // namespace lk::testkit
