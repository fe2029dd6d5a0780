// The socket transport and its waker. A cancel ends a blocked read or write at once and leaves
// the connection usable for whoever drives it next. On POSIX sockets stay non-blocking and
// every wait is a poll on the socket and the waker's event descriptor; on Windows sockets are
// overlapped and blocking, bounded by their own time-outs, and the waker cancels their pending
// I/O with CancelIoEx.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/wire/cancel.hpp"
#include "lk/wire/endpoint.hpp"
#include "lk/wire/io_error.hpp"
#include "lk/wire/transport.hpp"
#include "lk/wire/transport_error.hpp"

namespace lk::wire {

#ifdef _WIN32
using NativeSocket = std::uintptr_t;  // SOCKET
#else
using NativeSocket = int;
#endif

// Ends the I/O that is pending on one socket when woken. Only I/O that had begun before the
// wake is ended: a wake with nothing pending leaves later reads alone, and the waker can be
// woken any number of times.
class SocketWaker final : public CancelHook {
 public:
  [[nodiscard]] static Result<std::shared_ptr<SocketWaker>, IoError> create(NativeSocket stream);
  ~SocketWaker() override;
  SocketWaker(const SocketWaker&) = delete;
  SocketWaker& operator=(const SocketWaker&) = delete;

  base::FmtResult describe(base::Formatter& f) const override;
  void wake() override;

  // For the transport that owns the socket: the count of wakes so far.
  [[nodiscard]] std::uint64_t wakes() const { return wakes_.load(); }
#ifndef _WIN32
  // The descriptor to poll beside the socket, and emptying it once a wake has been seen.
  [[nodiscard]] int event_fd() const { return event_fd_; }
  void drain() const;
#endif

 private:
#ifdef _WIN32
  // `stream` is the waker's own duplicate of the socket, so a wake racing with the transport's
  // close never touches a closed handle.
  explicit SocketWaker(NativeSocket stream) : stream_(stream) {}

  NativeSocket stream_;
#else
  SocketWaker(int stream, int event_fd) : stream_(stream), event_fd_(event_fd) {}

  int stream_;  // the socket it serves, for its rendering only; it never touches the socket
  int event_fd_;
#endif
  std::atomic<std::uint64_t> wakes_{0};
};

class TcpTransport final : public Transport {
 public:
  // Connects within `budget` (TCP, or a local socket for a "UNIX:" endpoint), sets the socket
  // options and the time-outs (read 1 s, write 30 s) and attaches the waker to `token`.
  // Failures: Cancelled when the token already is; UnsupportedEndpoint where local sockets do
  // not exist (Windows); otherwise Io, whose kind tells a refusal (ConnectionRefused, NotFound), a
  // denial (PermissionDenied) and a time-out (TimedOut) apart.
  [[nodiscard]] static Result<std::unique_ptr<TcpTransport>, TransportError> connect(
      const Endpoint& endpoint, std::chrono::nanoseconds budget, const CancelToken& token);

  // Takes a connected stream socket (accepted from a listener, one end of a socket pair) and
  // prepares it as `connect` does. The socket is closed on failure.
  [[nodiscard]] static Result<std::unique_ptr<TcpTransport>, IoError> adopt(NativeSocket fd);

  ~TcpTransport() override;
  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;

  base::FmtResult describe(base::Formatter& f) const override;
  [[nodiscard]] Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) override;
#ifndef _WIN32
  // One receive into several buffers, filled in order.
  [[nodiscard]] Result<std::size_t, IoError> read_vectored(
      std::span<const std::span<std::uint8_t>> bufs) override;
  [[nodiscard]] bool is_read_vectored() const override { return true; }
#endif
  [[nodiscard]] Result<std::size_t, IoError> write(std::span<const std::uint8_t> buf) override;
  [[nodiscard]] Result<void, IoError> flush() override { return {}; }
  [[nodiscard]] Result<void, IoError> set_read_timeout(
      std::optional<std::chrono::nanoseconds> timeout) override;
  [[nodiscard]] Result<void, IoError> set_write_timeout(
      std::optional<std::chrono::nanoseconds> timeout) override;
  [[nodiscard]] std::shared_ptr<CancelHook> waker() const override { return waker_; }
  // "tcp 127.0.0.1:27015", or "unix {path}" for a local socket.
  [[nodiscard]] std::string description() const override;

  [[nodiscard]] const Endpoint& peer() const { return peer_; }
  // The socket itself, for reading its options back; the transport keeps owning it.
  [[nodiscard]] NativeSocket native_handle() const { return fd_; }
  // Time-outs in whole milliseconds; 0 is no limit.
  [[nodiscard]] std::uint32_t read_timeout_ms() const { return read_timeout_ms_; }
  [[nodiscard]] std::uint32_t write_timeout_ms() const { return write_timeout_ms_; }

 private:
  TcpTransport(NativeSocket fd, const Endpoint& peer, std::shared_ptr<SocketWaker> waker)
      : fd_(fd), peer_(peer), waker_(std::move(waker)) {}

#ifdef _WIN32
  // Sets SO_RCVTIMEO when it differs from what the socket has.
  [[nodiscard]] Result<void, IoError> apply_receive_timeout(std::uint32_t ms);
#endif

  NativeSocket fd_;
  Endpoint peer_;
  std::shared_ptr<SocketWaker> waker_;
  std::uint32_t read_timeout_ms_ = 1000;
  std::uint32_t write_timeout_ms_ = 30000;
#ifdef _WIN32
  std::uint32_t applied_read_timeout_ms_ = 1000;  // what SO_RCVTIMEO holds now
#endif
};

}  // namespace lk::wire
