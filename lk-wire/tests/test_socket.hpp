// Plain sockets for the tests' own peers: a loopback listener, accepting, raw sends.
#pragma once

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

#include "winsock_init.hpp"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <span>
#include <utility>

#include "lk/wire/tcp.hpp"

namespace lk::wire::test {

#ifdef _WIN32
inline constexpr NativeSocket kNoSocket = static_cast<NativeSocket>(INVALID_SOCKET);
#else
// The same value that socket() and accept4() return on failure, so a failed call wrapped in a Sock
// is simply not valid().
inline constexpr NativeSocket kNoSocket = -1;
#endif

// Sole owner of one socket: declaring the moves removes copying, so no two Socks close the same
// handle.
class Sock {
 public:
  explicit Sock(NativeSocket s = kNoSocket) : s_(s) {}
  ~Sock() { reset(); }
  Sock(Sock&& o) noexcept : s_(std::exchange(o.s_, kNoSocket)) {}
  Sock& operator=(Sock&& o) noexcept {
    reset();
    s_ = std::exchange(o.s_, kNoSocket);
    return *this;
  }
  void reset() {
    if (s_ == kNoSocket) return;
#ifdef _WIN32
    ::closesocket(static_cast<SOCKET>(s_));
#else
    ::close(s_);
#endif
    // Makes a second reset() do nothing; otherwise the destructor could close a descriptor number
    // the system has since reused.
    s_ = kNoSocket;
  }
  [[nodiscard]] bool valid() const { return s_ != kNoSocket; }
  [[nodiscard]] NativeSocket get() const { return s_; }
  // Gives up ownership without closing, so the caller must close the handle.
  NativeSocket release() { return std::exchange(s_, kNoSocket); }

 private:
  NativeSocket s_;
};

inline Sock tcp_socket() {
#ifdef _WIN32
  (void)ensure_winsock();
  return Sock(static_cast<NativeSocket>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
#else
  return Sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
#endif
}

// Binds to 127.0.0.1 on a port the system picks; listens unless told not to. The port is 0 on
// failure.
inline Sock bind_loopback(std::uint16_t& port, bool listening = true) {
  // Cleared first, so each early return below leaves it 0.
  port = 0;
  Sock s = tcp_socket();
  if (!s.valid()) return s;
  // Zeroed, so sin_port is 0, which asks the system to pick a port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The empty Sock reports the failure, while the destructor of s closes the real socket.
  if (::bind(s.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return Sock();
  if (listening && ::listen(s.get(), 8) != 0) return Sock();
  socklen_t len = sizeof a;
  // Overwrites a with the bound address, the only place the picked port can be learned.
  if (::getsockname(s.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) return Sock();
  port = ntohs(a.sin_port);
  return s;
}

// Blocks until a peer connects, if the listener is in blocking mode; the listener stays open for
// further calls.
inline Sock accept_from(const Sock& listener) {
#ifdef _WIN32
  return Sock(static_cast<NativeSocket>(::accept(listener.get(), nullptr, nullptr)));
#else
  return Sock(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
#endif
}

// Sends every byte; false on a failure.
inline bool send_all(NativeSocket s, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
#ifdef _WIN32
    // Winsock takes the length as an int, so larger spans go out in pieces of at most 1 GiB.
    const int chunk = static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30));
    const int n = ::send(s, reinterpret_cast<const char*>(bytes.data()), chunk, 0);
#else
    // With MSG_NOSIGNAL a closed peer gives an error here instead of a SIGPIPE that would end the
    // test process.
    const ssize_t n = ::send(s, bytes.data(), bytes.size(), MSG_NOSIGNAL);
#endif
    if (n <= 0) return false;
    // send may take only part: if 4 of 10 bytes went, the next pass offers the remaining 6.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace lk::wire::test
