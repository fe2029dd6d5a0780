// Sockets on Windows. A socket is overlapped (so another thread can cancel its pending I/O with
// CancelIoEx), not inherited by child processes, and blocking: a receive or send waits inside
// the call, bounded by SO_RCVTIMEO / SO_SNDTIMEO, and a wake cancels it with error 995.
// Winsock first: windows.h would otherwise bring in the old one.
#include <winsock2.h>
#include <ws2tcpip.h>
// Then what builds on it.
#include <mstcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <limits>

#include "lk/base/log.hpp"
#include "lk/base/time.hpp"
#include "lk/wire/tcp.hpp"
#include "winsock_init.hpp"

namespace lk::wire {

namespace {

constexpr std::string_view kTarget = "lk_wire::transport";
constexpr ULONG kKeepIdleMillis = 30'000;
constexpr ULONG kKeepIntervalMillis = 5'000;

using base::Instant;
using base::MonoClock;

struct SocketView {
  NativeSocket s;
  base::FmtResult describe(base::Formatter& f) const {
    return base::DebugTuple(f, "Socket").field(static_cast<std::uint64_t>(s)).finish();
  }
};

SOCKET native(NativeSocket s) { return static_cast<SOCKET>(s); }

class SocketGuard {
 public:
  explicit SocketGuard(SOCKET s) : s_(s) {}
  ~SocketGuard() {
    if (s_ != INVALID_SOCKET) ::closesocket(s_);
  }
  SocketGuard(const SocketGuard&) = delete;
  SocketGuard& operator=(const SocketGuard&) = delete;
  [[nodiscard]] SOCKET get() const { return s_; }
  SOCKET release() { return std::exchange(s_, INVALID_SOCKET); }

 private:
  SOCKET s_;
};

IoError last_error() { return IoError::from_os(::WSAGetLastError()); }

Result<void, IoError> set_option(SOCKET s, int level, int name, const void* value, int size) {
  if (::setsockopt(s, level, name, static_cast<const char*>(value), size) != 0)
    return make_unexpected(last_error());
  return {};
}

Result<void, IoError> set_dword_option(SOCKET s, int level, int name, DWORD value) {
  return set_option(s, level, name, &value, sizeof value);
}

Result<void, IoError> set_blocking(SOCKET s, bool blocking) {
  u_long nonblocking = blocking ? 0 : 1;
  if (::ioctlsocket(s, FIONBIO, &nonblocking) != 0) return make_unexpected(last_error());
  return {};
}

// Requests are small writes that wait for their replies, which holding writes back to coalesce
// them only delays; keep-alive probes notice a usbmuxd on another computer that vanished silently.
Result<void, IoError> set_stream_options(SOCKET s) {
  const BOOL on = TRUE;
  if (auto r = set_option(s, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on); !r) return r;
  if (auto r = set_option(s, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on); !r) return r;
  tcp_keepalive keep{1, kKeepIdleMillis, kKeepIntervalMillis};
  DWORD returned = 0;
  if (::WSAIoctl(s, SIO_KEEPALIVE_VALS, &keep, sizeof keep, nullptr, 0, &returned, nullptr,
                 nullptr) != 0)
    return make_unexpected(last_error());
  if (auto r = set_dword_option(s, SOL_SOCKET, SO_RCVTIMEO, 1000); !r) return r;
  return set_dword_option(s, SOL_SOCKET, SO_SNDTIMEO, 30000);
}

Result<Endpoint, IoError> peer_of(SOCKET s) {
  sockaddr_storage ss{};
  int len = sizeof ss;
  if (::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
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
  return make_unexpected(IoError::custom(IoKind::Other, "unknown address family of the peer"));
}

std::pair<sockaddr_storage, int> native_address(const SocketAddress& a) {
  sockaddr_storage ss{};
  if (a.family == SocketAddress::Family::V4) {
    auto& in = reinterpret_cast<sockaddr_in&>(ss);
    in.sin_family = AF_INET;
    in.sin_port = htons(a.port);
    std::memcpy(&in.sin_addr, a.addr.data(), 4);
    return {ss, static_cast<int>(sizeof(sockaddr_in))};
  }
  auto& in6 = reinterpret_cast<sockaddr_in6&>(ss);
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(a.port);
  std::memcpy(&in6.sin6_addr, a.addr.data(), 16);
  return {ss, static_cast<int>(sizeof(sockaddr_in6))};
}

// Without this a connect to a loopback port where nothing listens is retried with SYNs for
// about two seconds before it is reported refused.
void turn_off_syn_retries(SOCKET s) {
  TCP_INITIAL_RTO_PARAMETERS params{TCP_INITIAL_RTO_UNSPECIFIED_RTT,
                                    TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS};
  DWORD returned = 0;
  if (::WSAIoctl(s, SIO_TCP_INITIAL_RTO, &params, sizeof params, nullptr, 0, &returned, nullptr,
                 nullptr) != 0)
    LK_DEBUG(kTarget, "could not turn off SYN retries; a refused connect will be slow",
             {"error", base::log::display(last_error())});
}

// Milliseconds for WSAPoll: the rest up to `until`, rounded up, within 1 and INT_MAX.
int poll_millis(Instant until, Instant now) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(until - now).count();
  long long ms = ns / 1'000'000 + (ns % 1'000'000 != 0 ? 1 : 0);
  return static_cast<int>(std::clamp<long long>(ms, 1, INT_MAX));
}

// The connect runs non-blocking and is polled, so an address that never answers costs the
// budget and no more; the socket is blocking again once it is started.
Result<void, IoError> connect_within(SOCKET s, const sockaddr_storage& ss, int len,
                                     std::chrono::nanoseconds budget) {
  const Instant start = MonoClock::now();
  if (auto r = set_blocking(s, false); !r) return r;
  const int rc = ::connect(s, reinterpret_cast<const sockaddr*>(&ss), len);
  const int err = rc == 0 ? 0 : ::WSAGetLastError();
  if (auto r = set_blocking(s, true); !r) return r;
  if (rc == 0) return {};
  if (err != WSAEWOULDBLOCK) return make_unexpected(IoError::from_os(err));
  const Instant until = start + std::chrono::duration_cast<MonoClock::duration>(budget);
  for (;;) {
    const Instant now = MonoClock::now();
    if (now >= until) return make_unexpected(IoError::from_os(WSAETIMEDOUT));
    WSAPOLLFD p{s, POLLRDNORM | POLLWRNORM, 0};
    const int r = ::WSAPoll(&p, 1, poll_millis(until, now));
    if (r < 0) {
      if (::WSAGetLastError() == WSAEINTR) continue;
      return make_unexpected(last_error());
    }
    if (r == 0) return make_unexpected(IoError::from_os(WSAETIMEDOUT));
    if (p.revents & (POLLERR | POLLHUP)) {
      int so_error = 0;
      int elen = sizeof so_error;
      if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &elen) != 0)
        return make_unexpected(last_error());
      if (so_error != 0) return make_unexpected(IoError::from_os(so_error));
      return make_unexpected(IoError::custom(IoKind::Other, "no error set after POLLHUP"));
    }
    return {};
  }
}

}  // namespace

// --- SocketWaker ---

Result<std::shared_ptr<SocketWaker>, IoError> SocketWaker::create(NativeSocket stream) {
  WSAPROTOCOL_INFOW info{};
  if (::WSADuplicateSocketW(native(stream), ::GetCurrentProcessId(), &info) != 0)
    return make_unexpected(last_error());
  SOCKET dup = ::WSASocketW(FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, FROM_PROTOCOL_INFO, &info, 0,
                            WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (dup == INVALID_SOCKET) return make_unexpected(last_error());
  return std::shared_ptr<SocketWaker>(new SocketWaker(static_cast<NativeSocket>(dup)));
}

SocketWaker::~SocketWaker() { ::closesocket(native(stream_)); }

base::FmtResult SocketWaker::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "SocketWaker").field("stream", SocketView{stream_}).finish();
}

void SocketWaker::wake() {
  // Counted before the cancel, so a receive that times out instead can tell it was woken.
  wakes_.fetch_add(1);
  // Cancels the socket's pending I/O whichever thread issued it; with nothing pending the
  // system answers "not found", which is no failure.
  if (::CancelIoEx(reinterpret_cast<HANDLE>(native(stream_)), nullptr)) return;
  const DWORD err = ::GetLastError();
  if (err == ERROR_NOT_FOUND) return;
  LK_DEBUG(kTarget, "waking a blocked socket failed",
           {"error", base::log::display(IoError::from_os(static_cast<int>(err)))});
}

// --- TcpTransport ---

Result<std::unique_ptr<TcpTransport>, TransportError> TcpTransport::connect(
    const Endpoint& endpoint, std::chrono::nanoseconds budget, const CancelToken& token) {
  if (token.is_cancelled()) return make_unexpected(TransportError::cancelled());
  const SocketAddress* addr = endpoint.tcp_address();
  // There is no local-socket transport here: a "UNIX:" endpoint is accepted by the parser and
  // every connection to it fails.
  if (addr == nullptr)
    return make_unexpected(TransportError::unsupported_endpoint(endpoint.text()));
  if (auto w = ensure_winsock(); !w)
    return make_unexpected(TransportError::io(std::move(w.error())));
  const auto [ss, len] = native_address(*addr);
  SocketGuard sock(::WSASocketW(ss.ss_family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                                WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
  if (sock.get() == INVALID_SOCKET) return make_unexpected(TransportError::io(last_error()));
  if (addr->is_loopback()) turn_off_syn_retries(sock.get());
  if (auto c = connect_within(sock.get(), ss, len, budget); !c)
    return make_unexpected(TransportError::io(std::move(c.error())));
  auto t = adopt(static_cast<NativeSocket>(sock.release()));
  if (!t) return make_unexpected(TransportError::io(std::move(t.error())));
  (*t)->attach_cancel(token);
  return std::move(*t);
}

Result<std::unique_ptr<TcpTransport>, IoError> TcpTransport::adopt(NativeSocket fd) {
  if (auto w = ensure_winsock(); !w) return make_unexpected(std::move(w.error()));
  SocketGuard sock(native(fd));
  if (sock.get() == INVALID_SOCKET) return make_unexpected(IoError::from_os(WSAENOTSOCK));
  // An accepted socket inherits what its listener was; the transport needs it blocking and
  // kept from child processes.
  if (!::SetHandleInformation(reinterpret_cast<HANDLE>(sock.get()), HANDLE_FLAG_INHERIT, 0))
    return make_unexpected(IoError::from_os(static_cast<int>(::GetLastError())));
  if (auto r = set_blocking(sock.get(), true); !r) return make_unexpected(std::move(r.error()));
  if (auto r = set_stream_options(sock.get()); !r) return make_unexpected(std::move(r.error()));
  auto peer = peer_of(sock.get());
  if (!peer) return make_unexpected(std::move(peer.error()));
  auto waker = SocketWaker::create(fd);
  if (!waker) return make_unexpected(std::move(waker.error()));
  return std::unique_ptr<TcpTransport>(
      new TcpTransport(static_cast<NativeSocket>(sock.release()), *peer, std::move(*waker)));
}

TcpTransport::~TcpTransport() { ::closesocket(native(fd_)); }

base::FmtResult TcpTransport::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "TcpTransport")
      .field("stream", SocketView{fd_})
      .field("peer", peer_)
      .field("waker", *waker_)
      .finish();
}

Result<void, IoError> TcpTransport::apply_receive_timeout(std::uint32_t ms) {
  if (ms == applied_read_timeout_ms_) return {};
  if (auto r = set_dword_option(native(fd_), SOL_SOCKET, SO_RCVTIMEO, ms); !r) return r;
  applied_read_timeout_ms_ = ms;
  return {};
}

Result<std::size_t, IoError> TcpTransport::read(std::span<std::uint8_t> buf) {
  const int len = static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX));
  const std::uint64_t wakes_before = waker_->wakes();
  if (operation_cancelled()) return make_unexpected(IoError::aborted());
  // The read deadline shortens the socket's own time-out for this receive.
  std::uint32_t ms = read_timeout_ms_;
  if (read_deadline_) {
    const Instant now = MonoClock::now();
    if (now >= *read_deadline_) return make_unexpected(IoError::from_os(WSAEWOULDBLOCK));
    const auto left = static_cast<std::uint32_t>(std::min<long long>(
        poll_millis(*read_deadline_, now), std::numeric_limits<std::uint32_t>::max()));
    if (ms == 0 || left < ms) ms = left;
  }
  if (auto r = apply_receive_timeout(ms); !r) return make_unexpected(std::move(r.error()));
  for (;;) {
    const int n = ::recv(native(fd_), reinterpret_cast<char*>(buf.data()), len, 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    const int err = ::WSAGetLastError();
    // A socket shut down for reading reads as the end of the stream.
    if (err == WSAESHUTDOWN) return std::size_t{0};
    // A wake that came just before the receive began finds nothing to cancel; the receive then
    // runs to its time-out, which is reported as the cancel it stands for.
    if (err == WSAETIMEDOUT && waker_->wakes() != wakes_before)
      return make_unexpected(IoError::aborted());
    return make_unexpected(IoError::from_os(err));
  }
}

Result<std::size_t, IoError> TcpTransport::write(std::span<const std::uint8_t> buf) {
  const int len = static_cast<int>(std::min<std::size_t>(buf.size(), INT_MAX));
  const std::uint64_t wakes_before = waker_->wakes();
  if (operation_cancelled()) return make_unexpected(IoError::aborted());
  const int n = ::send(native(fd_), reinterpret_cast<const char*>(buf.data()), len, 0);
  if (n >= 0) return static_cast<std::size_t>(n);
  const int err = ::WSAGetLastError();
  if (err == WSAETIMEDOUT && waker_->wakes() != wakes_before)
    return make_unexpected(IoError::aborted());
  return make_unexpected(IoError::from_os(err));
}

Result<void, IoError> TcpTransport::set_read_timeout(std::optional<std::chrono::nanoseconds> t) {
  auto ms = timeout_millis(t);
  if (!ms) return make_unexpected(std::move(ms.error()));
  if (auto r = apply_receive_timeout(*ms); !r) return r;
  read_timeout_ms_ = *ms;
  return {};
}

Result<void, IoError> TcpTransport::set_write_timeout(std::optional<std::chrono::nanoseconds> t) {
  auto ms = timeout_millis(t);
  if (!ms) return make_unexpected(std::move(ms.error()));
  if (auto r = set_dword_option(native(fd_), SOL_SOCKET, SO_SNDTIMEO, *ms); !r) return r;
  write_timeout_ms_ = *ms;
  return {};
}

std::string TcpTransport::description() const {
  if (const auto* a = peer_.tcp_address()) return "tcp " + a->text();
  return "unix " + *peer_.path();
}

}  // namespace lk::wire
