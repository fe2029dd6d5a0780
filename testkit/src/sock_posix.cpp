/*
 * Wraps the Linux socket calls the test tools need, mostly on blocking TCP sockets over loopback.
 * Functions that open a socket return kInvalid on failure, while loopback_pair and Wake throw.
 * Transfers are restarted when a signal interrupts them. wait polls several descriptors at once,
 * and a Wake supplies one that another thread can make readable to end such a wait.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "lk/testkit/sock.hpp"

namespace lk::testkit::sock {

namespace {

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port);
  in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return in;
}

// The result is dropped, so a refused option leaves the socket as it was.
void set_flag(int fd, int level, int name) {
  int one = 1;
  (void)::setsockopt(fd, level, name, &one, sizeof one);
}

}  // namespace

void startup() {
  // The static's initialiser runs once, even with several threads. With SIGPIPE ignored, writing
  // to a closed connection returns an error instead of ending the process.
  static const bool once = [] {
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)once;
}

// Port 0 lets the system choose a port, which local_port then reports.
int listen_loopback(std::uint16_t port, int backlog, bool shared) {
  startup();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kInvalid;
  set_flag(fd, SOL_SOCKET, SO_REUSEADDR);
  // Coming back on a port that is held: both sockets share it for a moment.
  if (shared && port != 0) set_flag(fd, SOL_SOCKET, SO_REUSEPORT);
  sockaddr_in in = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0 || ::listen(fd, backlog) != 0) {
    ::close(fd);
    return kInvalid;
  }
  // Set after the first bind, so that port 0 never lands on a port another socket shares.
  if (shared) set_flag(fd, SOL_SOCKET, SO_REUSEPORT);
  return fd;
}

// Bound but never listening, so the port is taken while connections to it are refused.
// SO_REUSEPORT lets a shared listen_loopback bind beside it.
int hold_port(std::uint16_t port) {
  startup();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kInvalid;
  set_flag(fd, SOL_SOCKET, SO_REUSEADDR);
  set_flag(fd, SOL_SOCKET, SO_REUSEPORT);
  sockaddr_in in = loopback(port);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof in) != 0) {
    ::close(fd);
    return kInvalid;
  }
  return fd;
}

bool holder_shares_port() { return true; }

// Returns 0 when the lookup fails.
std::uint16_t local_port(int fd) {
  sockaddr_in in{};
  socklen_t len = sizeof in;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&in), &len) != 0) return 0;
  return ntohs(in.sin_port);
}

int accept(int listener) {
  for (;;) {
    int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0 && errno == EINTR) continue;
    return fd < 0 ? kInvalid : fd;
  }
}

int connect_to(const wire::SocketAddress& address) {
  startup();
  const bool v4 = address.family == wire::SocketAddress::Family::V4;
  int fd = ::socket(v4 ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kInvalid;
  // Large enough for both families, and zeroed so that the IPv6 flow and scope fields stay 0. The
  // address bytes are copied unchanged and so must be in network order; only the port is
  // converted.
  sockaddr_storage ss{};
  socklen_t len = 0;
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
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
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
  // Works on one thread: the kernel completes the connection into the listener's backlog before
  // accept is called.
  int one = connect_loopback(local_port(listener));
  if (one < 0) {
    ::close(listener);
    throw std::runtime_error("loopback connect failed");
  }
  int other = accept(listener);
  ::close(listener);
  if (other < 0) {
    ::close(one);
    throw std::runtime_error("loopback accept failed");
  }
  set_nodelay(other);
  return {one, other};
}

// 0 means the peer has closed its sending side; negative means an error, including an expired
// receive timeout.
long recv_some(int fd, void* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::recv(fd, buf, n, 0);
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

long send_some(int fd, const void* buf, std::size_t n) {
  for (;;) {
    ssize_t r = ::send(fd, buf, n, MSG_NOSIGNAL);
    if (r < 0 && errno == EINTR) continue;
    return static_cast<long>(r);
  }
}

// False also when the stream ends early, in which case buf may be partly filled. A count of 0
// succeeds without touching the socket.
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

// A failed query also reads as 0, the same as nothing waiting.
std::size_t pending_bytes(int fd) {
  int unread = 0;
  if (::ioctl(fd, FIONREAD, &unread) != 0 || unread < 0) return 0;
  return static_cast<std::size_t>(unread);
}

void set_nodelay(int fd) { set_flag(fd, IPPROTO_TCP, TCP_NODELAY); }

// Linux does not keep this mode on for good, which is why serve in np_sim.cpp asks again after its
// reads.
void quick_ack(int fd) { set_flag(fd, IPPROTO_TCP, TCP_QUICKACK); }

bool set_recv_timeout(int fd, std::chrono::milliseconds limit) {
  timeval tv{};
  // 1500 ms becomes 1 s and 500000 us. A limit of 0 turns the timeout off.
  tv.tv_sec = static_cast<time_t>(limit.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((limit.count() % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) == 0;
}

void shutdown_both(int fd) { ::shutdown(fd, SHUT_RDWR); }

void abort_on_close(int fd) {
  // Lingering for zero seconds makes close drop unsent data and send a reset instead of a normal
  // end.
  linger l{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

void reset(int fd) {
  abort_on_close(fd);
  // On Linux, connecting to AF_UNSPEC breaks the connection at once. The descriptor stays open and
  // still has to be closed.
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  ::connect(fd, &unspec, sizeof unspec);
}

void close(int fd) {
  if (fd >= 0) ::close(fd);
}

// Returns the number of ready descriptors, 0 on timeout or a negative value on error. hangup_only
// watches for the peer's close and ignores data. An interrupted poll starts again with the full
// timeout.
int wait(std::span<Watch> watches, int timeout_ms) {
  std::vector<pollfd> p;
  p.reserve(watches.size());
  for (const Watch& w : watches)
    p.push_back(pollfd{w.fd, static_cast<short>(w.hangup_only ? POLLRDHUP : POLLIN), 0});
  for (;;) {
    int r = ::poll(p.data(), p.size(), timeout_ms);
    if (r < 0 && errno == EINTR) continue;
    // poll also reports errors and hangups nobody asked for; they count as ready, so the caller's
    // next read meets them.
    for (std::size_t i = 0; i < watches.size(); ++i) watches[i].ready = r > 0 && p[i].revents != 0;
    return r;
  }
}

Wake::Wake() {
  // One eventfd serves as both ends, so the destructor closes it once. Being non-blocking, it lets
  // drain return when nothing was signalled.
  read_ = write_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (read_ < 0) throw std::runtime_error("eventfd failed");
}

Wake::~Wake() { ::close(read_); }

void Wake::signal() {
  const std::uint64_t one = 1;
  (void)!::write(write_, &one, sizeof one);
}

// Signals add up in the counter and one read clears it: after three signals, a single drain leaves
// none.
void Wake::drain() {
  std::uint64_t n = 0;
  (void)!::read(read_, &n, sizeof n);
}

}  // namespace lk::testkit::sock
