#include <winsock2.h>
#include <ws2tcpip.h>
// winsock2.h first: windows.h would bring the old winsock.h.
#include <windows.h>

#include <cstring>
#include <stdexcept>
#include <thread>
#include <vector>

#include "lk/testkit/sock.hpp"

namespace lk::testkit::sock {

namespace {

SOCKET as_socket(int fd) { return static_cast<SOCKET>(static_cast<std::intptr_t>(fd)); }
int as_int(SOCKET s) { return s == INVALID_SOCKET ? kInvalid : static_cast<int>(s); }

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return in;
}

void set_flag(int fd, int level, int name) {
  BOOL one = TRUE;
  (void)::setsockopt(as_socket(fd), level, name, reinterpret_cast<const char*>(&one), sizeof one);
}

// Sockets that child processes (the program under test) must not inherit.
int new_stream(int family) {
  startup();
  SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                          WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  return as_int(s);
}

}  // namespace

void startup() {
  static const bool once = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  (void)once;
}

int listen_loopback(std::uint16_t port, int backlog, bool shared) {
  int fd = new_stream(AF_INET);
  if (fd < 0) return kInvalid;
  // Coming back on a port just given up: its old connections may still linger on it.
  if (shared && port != 0) set_flag(fd, SOL_SOCKET, SO_REUSEADDR);
  sockaddr_in in = loopback(port);
  if (::bind(as_socket(fd), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 ||
      ::listen(as_socket(fd), backlog) != 0) {
    close(fd);
    return kInvalid;
  }
  return fd;
}

int hold_port(std::uint16_t port) {
  int fd = new_stream(AF_INET);
  if (fd < 0) return kInvalid;
  set_flag(fd, SOL_SOCKET, SO_REUSEADDR);
  sockaddr_in in = loopback(port);
  if (::bind(as_socket(fd), reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    close(fd);
    return kInvalid;
  }
  return fd;
}

// Two sockets on one port take SO_REUSEADDR, which here would let a listener share the port
// with a live one; the holder is closed before the listener comes back instead.
bool holder_shares_port() { return false; }

std::uint16_t local_port(int fd) {
  sockaddr_in in{};
  int len = sizeof in;
  if (::getsockname(as_socket(fd), reinterpret_cast<sockaddr*>(&in), &len) != 0) return 0;
  return ntohs(in.sin_port);
}

int accept(int listener) {
  SOCKET s = ::accept(as_socket(listener), nullptr, nullptr);
  // Not left to what the accepted socket takes from the listener: the program under test must
  // not inherit it.
  if (s != INVALID_SOCKET) ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return as_int(s);
}

int connect_to(const wire::SocketAddress& address) {
  const bool v4 = address.family == wire::SocketAddress::Family::V4;
  int fd = new_stream(v4 ? AF_INET : AF_INET6);
  if (fd < 0) return kInvalid;
  sockaddr_storage ss{};
  int len = 0;
  if (v4) {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_port = htons(address.port);
    std::memcpy(&in.sin_addr, address.addr.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(address.port);
    std::memcpy(&in6.sin6_addr, address.addr.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  if (::connect(as_socket(fd), reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    close(fd);
    return kInvalid;
  }
  return fd;
}

int connect_loopback(std::uint16_t port) {
  return connect_to(wire::SocketAddress::v4({127, 0, 0, 1}, port));
}

std::pair<int, int> loopback_pair() {
  int listener = listen_loopback(0, 1);
  if (listener < 0) throw std::runtime_error("loopback listener failed");
  int one = connect_loopback(local_port(listener));
  if (one < 0) {
    close(listener);
    throw std::runtime_error("loopback connect failed");
  }
  int other = accept(listener);
  close(listener);
  if (other < 0) {
    close(one);
    throw std::runtime_error("loopback accept failed");
  }
  set_nodelay(other);
  return {one, other};
}

long recv_some(int fd, void* buf, std::size_t n) {
  const int len = static_cast<int>(std::min<std::size_t>(n, 1u << 30));
  return ::recv(as_socket(fd), static_cast<char*>(buf), len, 0);
}

long send_some(int fd, const void* buf, std::size_t n) {
  const int len = static_cast<int>(std::min<std::size_t>(n, 1u << 30));
  return ::send(as_socket(fd), static_cast<const char*>(buf), len, 0);
}

bool recv_all(int fd, void* buf, std::size_t n) {
  auto* p = static_cast<std::uint8_t*>(buf);
  while (n > 0) {
    long r = recv_some(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

bool send_all(int fd, const void* buf, std::size_t n) {
  const auto* p = static_cast<const std::uint8_t*>(buf);
  while (n > 0) {
    long r = send_some(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
  }
  return true;
}

std::size_t pending_bytes(int fd) {
  u_long unread = 0;
  if (::ioctlsocket(as_socket(fd), FIONREAD, &unread) != 0) return 0;
  return unread;
}

void set_nodelay(int fd) { set_flag(fd, IPPROTO_TCP, TCP_NODELAY); }

// Winsock has no per-socket switch for delayed acknowledgements.
void quick_ack(int) {}

bool set_recv_timeout(int fd, std::chrono::milliseconds limit) {
  const DWORD ms = static_cast<DWORD>(limit.count());
  return ::setsockopt(as_socket(fd), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&ms),
                      sizeof ms) == 0;
}

// A shutdown does not end a read already blocked on the socket here, as it does on POSIX
// systems: that read is cancelled; one begun after the shutdown fails at once.
void shutdown_both(int fd) {
  ::shutdown(as_socket(fd), SD_BOTH);
  ::CancelIoEx(reinterpret_cast<HANDLE>(as_socket(fd)), nullptr);
}

void abort_on_close(int fd) {
  linger l{1, 0};
  ::setsockopt(as_socket(fd), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

// A socket cannot be disconnected without closing it: with a zero linger its closing resets.
void reset(int fd) { abort_on_close(fd); }

void close(int fd) {
  if (fd >= 0) ::closesocket(as_socket(fd));
}

namespace {

// The peer has ended its stream (or the socket failed), seen without taking its data.
bool hung_up(int fd) {
  char c;
  return ::recv(as_socket(fd), &c, 1, MSG_PEEK) <= 0;
}

}  // namespace

// WSAPoll cannot watch for the end of a stream alone: a socket with unread data is readable
// whether or not the peer has gone, and peeking shows the end only once the data is read. While
// only such sockets are readable, they are looked at again every 20 ms.
int wait(std::span<Watch> watches, int timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const auto end = Clock::now() + std::chrono::milliseconds(timeout_ms < 0 ? 0 : timeout_ms);
  for (Watch& w : watches) w.ready = false;
  for (;;) {
    std::vector<WSAPOLLFD> p;
    for (const Watch& w : watches) p.push_back(WSAPOLLFD{as_socket(w.fd), POLLRDNORM, 0});
    int limit = timeout_ms;
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      limit = left.count() > 0 ? static_cast<int>(left.count()) : 0;
    }
    int r = p.empty() ? 0 : ::WSAPoll(p.data(), static_cast<ULONG>(p.size()), limit);
    if (r < 0) return -1;
    int ready = 0;
    bool data_only = false;
    for (std::size_t k = 0; k < p.size(); ++k) {
      if (p[k].revents == 0) continue;
      Watch& w = watches[k];
      if (w.hangup_only && (p[k].revents & (POLLHUP | POLLERR | POLLNVAL)) == 0 && !hung_up(w.fd)) {
        data_only = true;
        continue;
      }
      w.ready = true;
      ++ready;
    }
    if (ready > 0 || r == 0) return ready;
    if (!data_only) continue;
    // Only unread data: look again after a short pause, within the time-out.
    auto pause = std::chrono::milliseconds(20);
    if (timeout_ms >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return 0;
      pause = std::min(pause, left);
    }
    std::this_thread::sleep_for(pause);
  }
}

Wake::Wake() {
  auto [r, w] = loopback_pair();
  read_ = r;
  write_ = w;
  u_long on = 1;
  ::ioctlsocket(as_socket(read_), FIONBIO, &on);
  ::ioctlsocket(as_socket(write_), FIONBIO, &on);
}

Wake::~Wake() {
  close(read_);
  close(write_);
}

// A full buffer already holds a cue, so a send that would block is dropped.
void Wake::signal() {
  const char one = 1;
  (void)::send(as_socket(write_), &one, 1, 0);
}

void Wake::drain() {
  char buf[64];
  while (::recv(as_socket(read_), buf, sizeof buf, 0) > 0) {
  }
}

}  // namespace lk::testkit::sock
