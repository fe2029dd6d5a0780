// The few socket calls the simulators and their tests make, over loopback only. A socket is an
// int as in the rest of the code (`TunnelHandler`, `TcpTransport::adopt`): on Windows the
// SOCKET handle, which keeps its value in 32 bits. Every call starts Winsock on first use.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "lk/wire/endpoint.hpp"

namespace lk::testkit::sock {

inline constexpr int kInvalid = -1;

// Starts Winsock once and ignores SIGPIPE elsewhere; the other calls do it themselves.
void startup();

// A socket listening on 127.0.0.1:`port` (0: an ephemeral one), or kInvalid. `shared`: the port
// may be held by a bound socket of `hold_port` (see UsbmuxdSim::stop).
[[nodiscard]] int listen_loopback(std::uint16_t port, int backlog, bool shared = false);
// A socket bound to 127.0.0.1:`port` that does not listen, so that connects are refused while
// no other socket can take the port; kInvalid when it cannot be bound.
[[nodiscard]] int hold_port(std::uint16_t port);
// Whether a listener on the port held by `hold_port` can be opened while it stays held; where it
// cannot, the holder is closed first.
[[nodiscard]] bool holder_shares_port();
// The local port of a bound socket; 0 on failure.
[[nodiscard]] std::uint16_t local_port(int fd);
// The next connection (blocking, not inherited by child processes), or kInvalid.
[[nodiscard]] int accept(int listener);
// A blocking connect to `address`; kInvalid on failure.
[[nodiscard]] int connect_to(const wire::SocketAddress& address);
[[nodiscard]] int connect_loopback(std::uint16_t port);
// A connected pair of loopback TCP sockets {one end, the other end}; throws on failure.
[[nodiscard]] std::pair<int, int> loopback_pair();

// Bytes read or written (0 at the end of the stream); negative on an error. Interruptions are
// retried, and a write to a closed peer is an error, never a signal.
[[nodiscard]] long recv_some(int fd, void* buf, std::size_t n);
[[nodiscard]] long send_some(int fd, const void* buf, std::size_t n);
[[nodiscard]] bool recv_all(int fd, void* buf, std::size_t n);
[[nodiscard]] bool send_all(int fd, const void* buf, std::size_t n);
// Bytes waiting to be read; 0 on failure.
[[nodiscard]] std::size_t pending_bytes(int fd);

void set_nodelay(int fd);
// Acknowledges at once instead of delaying (where the system allows it).
void quick_ack(int fd);
// Reads of a blocking socket fail after `limit`.
[[nodiscard]] bool set_recv_timeout(int fd, std::chrono::milliseconds limit);
void shutdown_both(int fd);
// Closing the socket resets the connection instead of ending it in order.
void abort_on_close(int fd);
// The peer sees a reset instead of an orderly end: at once where the system can disconnect a
// socket, otherwise when the socket is closed, which the caller does next.
void reset(int fd);
void close(int fd);

// What `wait` watches for on one socket.
struct Watch {
  int fd = kInvalid;
  bool hangup_only = false;  // only the peer's end of the stream, not data
  bool ready = false;        // set by wait: readable, or hung up, or failed
};
// Waits until one socket is ready or `timeout_ms` passes (negative: no limit). The number of
// ready sockets; 0 at the time-out, negative on an error.
int wait(std::span<Watch> watches, int timeout_ms);

// A cue another thread gives to end a `wait`: its fd is watched beside the sockets.
class Wake {
 public:
  Wake();  // throws when it cannot be made
  ~Wake();
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;

  [[nodiscard]] int fd() const { return read_; }
  void signal();
  // Empties the cue once seen.
  void drain();

 private:
  int read_ = kInvalid;
  int write_ = kInvalid;  // the same as read_ where one descriptor serves both
};

}  // namespace lk::testkit::sock
