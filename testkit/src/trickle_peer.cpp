#include "lk/testkit/trickle_peer.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace lk::testkit {

TricklePeer::TricklePeer(std::vector<std::uint8_t> bytes, std::chrono::milliseconds gap,
                         std::vector<std::uint8_t> prefix)
    : bytes_(std::move(bytes)), prefix_(std::move(prefix)), gap_(gap) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listen_fd_, 4) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
    throw std::runtime_error("trickle peer: cannot listen");
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this] { run(); });
}

TricklePeer::~TricklePeer() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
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
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) break;
      return;
    }
  }
  if (!prefix_.empty() && ::send(fd, prefix_.data(), prefix_.size(), MSG_NOSIGNAL) !=
                              static_cast<ssize_t>(prefix_.size())) {
    ::close(fd);
    return;
  }
  std::unique_lock lk(mu_);
  for (std::size_t i = 0; i < bytes_.size() && !stop_; ++i) {
    if (::send(fd, &bytes_[i], 1, MSG_NOSIGNAL) != 1) break;
    ++sent_;
    cv_.wait_for(lk, gap_, [this] { return stop_; });
  }
  // Keep the connection open until the test is done with it.
  cv_.wait(lk, [this] { return stop_; });
  lk.unlock();
  ::close(fd);
}

}  // namespace lk::testkit
