/*
 * Serves one loopback connection from a background thread: the whole prefix goes out at once, then
 * the payload one byte at a time with a gap after each. The mutex guards the stop flag and the
 * sent count, and the destructor sets the flag, wakes the thread and joins it before closing the
 * listener.
 */
#include "lk/testkit/trickle_peer.hpp"

#include <stdexcept>

#include "lk/testkit/sock.hpp"

namespace lk::testkit {

TricklePeer::TricklePeer(std::vector<std::uint8_t> bytes, std::chrono::milliseconds gap,
                         std::vector<std::uint8_t> prefix)
    : bytes_(std::move(bytes)), prefix_(std::move(prefix)), gap_(gap) {
  listen_fd_ = sock::listen_loopback(0, 4);
  port_ = listen_fd_ < 0 ? 0 : sock::local_port(listen_fd_);
  if (port_ == 0) {
    sock::close(listen_fd_);
    throw std::runtime_error("trickle peer: cannot listen");
  }
  thread_ = std::thread([this] { run(); });
}

TricklePeer::~TricklePeer() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  sock::shutdown_both(listen_fd_);
  thread_.join();
  sock::close(listen_fd_);
}

std::size_t TricklePeer::sent() const {
  std::lock_guard lk(mu_);
  return sent_;
}

void TricklePeer::run() {
  // Accept in steps so a peer that is never connected to still stops.
  int fd = -1;
  for (;;) {
    {
      std::lock_guard lk(mu_);
      if (stop_) return;
    }
    sock::Watch w{listen_fd_};
    if (sock::wait({&w, 1}, 50) > 0) {
      fd = sock::accept(listen_fd_);
      if (fd >= 0) break;
      return;
    }
  }
  if (!prefix_.empty() && !sock::send_all(fd, prefix_.data(), prefix_.size())) {
    sock::close(fd);
    return;
  }
  std::unique_lock lk(mu_);
  for (std::size_t i = 0; i < bytes_.size() && !stop_; ++i) {
    if (sock::send_some(fd, &bytes_[i], 1) != 1) break;
    ++sent_;
    // Waiting releases the mutex, which lets sent() read the count and the destructor set stop_;
    // the predicate cuts the gap short on a stop.
    cv_.wait_for(lk, gap_, [this] { return stop_; });
  }
  // Keep the connection open until the test is done with it.
  cv_.wait(lk, [this] { return stop_; });
  lk.unlock();
  sock::close(fd);
}

}  // namespace lk::testkit
