// Sockets on POSIX. A socket is created non-blocking and close-on-exec and stays
// non-blocking: a read or write that would block waits in poll() on the socket and the
// waker's eventfd, with the transport's time-out as the poll time-out.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "lk/base/log.hpp"
#include "lk/base/time.hpp"
#include "lk/wire/tcp.hpp"

namespace lk::wire {

namespace {

constexpr std::string_view kTarget = "lk_wire::transport";
constexpr int kKeepIdleSeconds = 30;
constexpr int kKeepIntervalSeconds = 5;

using base::Instant;
using base::MonoClock;

struct SocketView {
  int fd;
  base::FmtResult describe(base::Formatter& f) const {
    return base::DebugTuple(f, "Socket").field(fd).finish();
  }
};

class FdGuard {
 public:
  explicit FdGuard(int fd) : fd_(fd) {}
  ~FdGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdGuard(const FdGuard&) = delete;
  FdGuard& operator=(const FdGuard&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

IoError last_error() { return IoError::from_errno(errno); }

// Milliseconds for poll(): the rest up to `until`, rounded up, within 1 and INT_MAX.
int poll_millis(Instant until, Instant now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
  long long ms = ns / 1'000'000 + (ns % 1'000'000 != 0 ? 1 : 0);
  if (ms < 1) ms = 1;
  if (ms > INT_MAX) ms = INT_MAX;
  return static_cast<int>(ms);
}

std::optional<Instant> limit_from(std::uint32_t ms) {
  if (ms == 0) return std::nullopt;
  return MonoClock::now() + std::chrono::milliseconds(ms);
}

// Waits until `fd` is ready for `events`, the time-out passes (WouldBlock, as a socket time-out
// reports itself), or a wake that came after `wakes_before` was counted (Aborted).
Result<void, IoError> wait_ready(int fd, short events, std::optional<Instant> until,
                                 const SocketWaker& waker, std::uint64_t wakes_before) {
  for (;;) {
    int wait = -1;
    if (until) {
      auto now = MonoClock::now();
      if (now >= *until) return make_unexpected(IoError::from_errno(EAGAIN));
      wait = poll_millis(*until, now);
    }
    pollfd fds[2] = {{fd, events, 0}, {waker.event_fd(), POLLIN, 0}};
    int r = ::poll(fds, 2, wait);
    if (r < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(last_error());
    }
    if (fds[1].revents != 0) {
      waker.drain();
      // A signal left by a wake from before this operation began is stale and ignored.
      if (waker.wakes() != wakes_before) return make_unexpected(IoError::from_errno(ECANCELED));
    }
    if (fds[0].revents != 0) return {};
  }
}

// One receive into `msg`'s buffers. The limit is fixed before the first try, so a peer that
// trickles bytes in cannot stretch it; a socket shut down for reading reads as the end.
Result<std::size_t, IoError> receive(int fd, msghdr& msg, std::optional<Instant> until,
                                     const SocketWaker& waker, std::uint64_t wakes_before) {
  for (;;) {
    ssize_t n = ::recvmsg(fd, &msg, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (auto w = wait_ready(fd, POLLIN, until, waker, wakes_before); !w)
        return make_unexpected(std::move(w.error()));
      continue;
    }
    if (err == ESHUTDOWN) return std::size_t{0};
    return make_unexpected(IoError::from_errno(err));
  }
}

Result<void, IoError> set_int_option(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof value) != 0)
    return make_unexpected(last_error());
  return {};
}

// Requests are small writes that wait for their replies, which holding writes back to coalesce
// them only delays; keep-alive probes notice a usbmuxd on another computer that vanished silently.
Result<void, IoError> set_stream_options(int fd, int family) {
  if (family != AF_INET && family != AF_INET6) return {};
  struct Option {
    int level, name, value;
  };
  const Option options[] = {{IPPROTO_TCP, TCP_NODELAY, 1},
                            {SOL_SOCKET, SO_KEEPALIVE, 1},
                            {IPPROTO_TCP, TCP_KEEPIDLE, kKeepIdleSeconds},
                            {IPPROTO_TCP, TCP_KEEPINTVL, kKeepIntervalSeconds}};
  for (const Option& o : options)
    if (auto r = set_int_option(fd, o.level, o.name, o.value); !r) return r;
  return {};
}

Result<Endpoint, IoError> peer_of(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
    return make_unexpected(last_error());
  if (ss.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(ss);
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), &a.sin_addr, 4);
    return Endpoint::tcp(SocketAddress::v4(b, ntohs(a.sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(ss);
    std::array<std::uint8_t, 16> b{};
    std::memcpy(b.data(), &a.sin6_addr, 16);
    return Endpoint::tcp(SocketAddress::v6(b, ntohs(a.sin6_port)));
  }
  if (ss.ss_family == AF_UNIX) {
    const auto& a = reinterpret_cast<const sockaddr_un&>(ss);
    std::size_t n =
        len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
    std::string path(a.sun_path, strnlen(a.sun_path, std::min(n, sizeof a.sun_path)));
    return Endpoint::unix_path(std::move(path));
  }
  return make_unexpected(IoError::custom(IoKind::Other, "unknown address family of the peer"));
}

// A local socket path must fit the address with its terminating zero: a longer one would be
// cut short and name another socket.
Result<std::pair<sockaddr_storage, socklen_t>, IoError> native_address(const Endpoint& ep) {
  sockaddr_storage ss{};
  if (const SocketAddress* a = ep.tcp_address()) {
    if (a->family == SocketAddress::Family::V4) {
      auto& in = reinterpret_cast<sockaddr_in&>(ss);
      in.sin_family = AF_INET;
      in.sin_port = htons(a->port);
      std::memcpy(&in.sin_addr, a->addr.data(), 4);
      return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in))};
    }
    auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(a->port);
    std::memcpy(&in6.sin6_addr, a->addr.data(), 16);
    return std::pair{ss, static_cast<socklen_t>(sizeof(sockaddr_in6))};
  }
  const std::string& path = *ep.path();
  auto& un = reinterpret_cast<sockaddr_un&>(ss);
  if (path.empty() || path.size() >= sizeof un.sun_path || path.find('\0') != std::string::npos)
    return make_unexpected(IoError::custom(
        IoKind::InvalidInput, "the local socket path is empty, too long or holds a zero byte"));
  un.sun_family = AF_UNIX;
  std::memcpy(un.sun_path, path.data(), path.size());
  return std::pair{ss, static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1)};
}

// The socket stays non-blocking while it connects, so an address that never answers costs the
// budget and no more, whatever the system's own SYN retries would take.
Result<void, IoError> connect_within(int fd, const sockaddr_storage& ss, socklen_t len,
                                     std::chrono::nanoseconds budget) {
  const Instant start = MonoClock::now();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) == 0) return {};
  // An interrupted connect goes on in the background, like one in progress.
  if (errno != EINPROGRESS && errno != EINTR) return make_unexpected(last_error());
  const Instant until = start + std::chrono::duration_cast<MonoClock::duration>(budget);
  for (;;) {
    auto now = MonoClock::now();
    if (now >= until) return make_unexpected(IoError::from_errno(ETIMEDOUT));
    pollfd p{fd, POLLIN | POLLOUT, 0};
    int r = ::poll(&p, 1, poll_millis(until, now));
    if (r < 0) {
      if (errno == EINTR) continue;
      return make_unexpected(last_error());
    }
    if (r == 0) return make_unexpected(IoError::from_errno(ETIMEDOUT));
    int err = 0;
    socklen_t elen = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0)
      return make_unexpected(last_error());
    if (err != 0) return make_unexpected(IoError::from_errno(err));
    if (p.revents & (POLLERR | POLLHUP))
      return make_unexpected(IoError::custom(IoKind::Other, "no error set after POLLHUP"));
    return {};
  }
}

}  // namespace

// --- SocketWaker ---

Result<std::shared_ptr<SocketWaker>, IoError> SocketWaker::create(int stream) {
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return make_unexpected(last_error());
  return std::shared_ptr<SocketWaker>(new SocketWaker(stream, efd));
}

SocketWaker::~SocketWaker() { ::close(event_fd_); }

base::FmtResult SocketWaker::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "SocketWaker").field("stream", SocketView{stream_}).finish();
}

void SocketWaker::wake() {
  // Counted before the signal, so a waiter that sees the signal also sees the count.
  wakes_.fetch_add(1);
  const std::uint64_t one = 1;
  for (;;) {
    if (::write(event_fd_, &one, sizeof one) == static_cast<ssize_t>(sizeof one)) return;
    if (errno == EINTR) continue;
    // A full counter still wakes the poller.
    if (errno == EAGAIN) return;
    LK_DEBUG(kTarget, "waking a blocked socket failed",
             {"error", base::log::display(IoError::from_errno(errno))});
    return;
  }
}

void SocketWaker::drain() const {
  std::uint64_t v = 0;
  while (::read(event_fd_, &v, sizeof v) < 0 && errno == EINTR) {
  }
}

// --- TcpTransport ---

Result<std::unique_ptr<TcpTransport>, TransportError> TcpTransport::connect(
    const Endpoint& endpoint, std::chrono::nanoseconds budget, const CancelToken& token) {
  if (token.is_cancelled()) return make_unexpected(TransportError::cancelled());
  auto addr = native_address(endpoint);
  if (!addr) return make_unexpected(TransportError::io(std::move(addr.error())));
  FdGuard sock(::socket(addr->first.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (sock.get() < 0) return make_unexpected(TransportError::io(last_error()));
  if (auto c = connect_within(sock.get(), addr->first, addr->second, budget); !c)
    return make_unexpected(TransportError::io(std::move(c.error())));
  auto t = adopt(sock.release());
  if (!t) return make_unexpected(TransportError::io(std::move(t.error())));
  (*t)->attach_cancel(token);
  return std::move(*t);
}

Result<std::unique_ptr<TcpTransport>, IoError> TcpTransport::adopt(int fd) {
  FdGuard sock(fd);
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0)
    return make_unexpected(last_error());
  int fdflags = ::fcntl(fd, F_GETFD);
  if (fdflags < 0 || ::fcntl(fd, F_SETFD, fdflags | FD_CLOEXEC) != 0)
    return make_unexpected(last_error());
  sockaddr_storage local{};
  socklen_t llen = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &llen) != 0)
    return make_unexpected(last_error());
  if (auto r = set_stream_options(fd, local.ss_family); !r)
    return make_unexpected(std::move(r.error()));
  auto peer = peer_of(fd);
  if (!peer) return make_unexpected(std::move(peer.error()));
  auto waker = SocketWaker::create(fd);
  if (!waker) return make_unexpected(std::move(waker.error()));
  return std::unique_ptr<TcpTransport>(new TcpTransport(sock.release(), *peer, std::move(*waker)));
}

TcpTransport::~TcpTransport() { ::close(fd_); }

base::FmtResult TcpTransport::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "TcpTransport")
      .field("stream", SocketView{fd_})
      .field("peer", peer_)
      .field("waker", *waker_)
      .finish();
}

Result<std::size_t, IoError> TcpTransport::read(std::span<std::uint8_t> buf) {
  const std::span<std::uint8_t> one[] = {buf};
  return read_vectored(one);
}

Result<std::size_t, IoError> TcpTransport::read_vectored(
    std::span<const std::span<std::uint8_t>> bufs) {
  iovec iov[8];
  std::size_t count = 0;
  std::size_t total = 0;
  for (const auto& b : bufs) {
    if (b.empty() || count == std::size(iov)) continue;
    const std::size_t len = std::min<std::size_t>(b.size(), INT_MAX - total);
    if (len == 0) break;
    iov[count++] = iovec{b.data(), len};
    total += len;
  }
  // Nothing to fill still asks the socket once, as a read of no bytes does.
  if (count == 0) iov[count++] = iovec{nullptr, 0};
  const std::uint64_t wakes_before = waker_->wakes();
  if (operation_cancelled()) return make_unexpected(IoError::from_errno(ECANCELED));
  auto until = limit_from(read_timeout_ms_);
  if (read_deadline_ && (!until || *read_deadline_ < *until)) until = read_deadline_;
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = count;
  return receive(fd_, msg, until, *waker_, wakes_before);
}

Result<std::size_t, IoError> TcpTransport::write(std::span<const std::uint8_t> buf) {
  const std::size_t len = std::min<std::size_t>(buf.size(), INT_MAX);
  const std::uint64_t wakes_before = waker_->wakes();
  if (operation_cancelled()) return make_unexpected(IoError::from_errno(ECANCELED));
  const auto until = limit_from(write_timeout_ms_);
  for (;;) {
    ssize_t n = ::send(fd_, buf.data(), len, MSG_NOSIGNAL);
    if (n >= 0) return static_cast<std::size_t>(n);
    int err = errno;
    if (err == EINTR) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      if (auto w = wait_ready(fd_, POLLOUT, until, *waker_, wakes_before); !w)
        return make_unexpected(std::move(w.error()));
      continue;
    }
    return make_unexpected(IoError::from_errno(err));
  }
}

Result<void, IoError> TcpTransport::set_read_timeout(std::optional<std::chrono::nanoseconds> t) {
  auto ms = timeout_millis(t);
  if (!ms) return make_unexpected(std::move(ms.error()));
  read_timeout_ms_ = *ms;
  return {};
}

Result<void, IoError> TcpTransport::set_write_timeout(std::optional<std::chrono::nanoseconds> t) {
  auto ms = timeout_millis(t);
  if (!ms) return make_unexpected(std::move(ms.error()));
  write_timeout_ms_ = *ms;
  return {};
}

std::string TcpTransport::description() const {
  if (const auto* a = peer_.tcp_address()) return "tcp " + a->text();
  return "unix " + *peer_.path();
}

}  // namespace lk::wire
