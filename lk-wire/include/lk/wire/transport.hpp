// A byte stream to usbmuxd or a device port. One thread drives a transport at a time; other
// threads reach it only through its waker, which a cancel token calls.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/base/time.hpp"
#include "lk/wire/cancel.hpp"
#include "lk/wire/io_error.hpp"
#include "lk/wire/transport_error.hpp"

namespace lk::wire {

class Transport {
 public:
  virtual ~Transport() = default;

  virtual base::FmtResult describe(base::Formatter& f) const = 0;

  // Bytes read; 0 at the end of the stream.
  [[nodiscard]] virtual Result<std::size_t, IoError> read(std::span<std::uint8_t> buf) = 0;
  // Bytes taken.
  [[nodiscard]] virtual Result<std::size_t, IoError> write(std::span<const std::uint8_t> buf) = 0;
  [[nodiscard]] virtual Result<void, IoError> flush() = 0;

  // Absent: no limit. A zero duration is refused.
  [[nodiscard]] virtual Result<void, IoError> set_read_timeout(
      std::optional<std::chrono::nanoseconds> timeout) = 0;
  [[nodiscard]] virtual Result<void, IoError> set_write_timeout(
      std::optional<std::chrono::nanoseconds> timeout) = 0;

  // An absolute end for reads on top of the read time-out: a read waits until whichever comes
  // first and, once the end has passed, reports WouldBlock without waiting. A fill loop over a
  // peer that trickles its bytes therefore stops at it. Absent: no end.
  virtual void set_read_deadline(std::optional<base::Instant> until) { read_deadline_ = until; }
  [[nodiscard]] std::optional<base::Instant> read_deadline() const { return read_deadline_; }

  // The token of the operation that drives this transport now, set through `CancelScope`. A
  // read or write that begins once it is cancelled fails at once as Aborted: the waker ends only
  // I/O already pending, so a cancel landing between two reads of one operation would otherwise
  // wait for the next time-out. A wrapping transport passes it on to the one it wraps.
  virtual void set_operation_cancel(std::optional<CancelToken> token) {
    operation_cancel_ = std::move(token);
  }
  [[nodiscard]] const std::optional<CancelToken>& operation_cancel() const {
    return operation_cancel_;
  }

  // Interrupts I/O that is pending on this transport when it is woken.
  [[nodiscard]] virtual std::shared_ptr<CancelHook> waker() const = 0;
  [[nodiscard]] virtual std::string description() const = 0;
  // Registers the waker on `token`, so that cancelling it interrupts blocked I/O.
  virtual void attach_cancel(const CancelToken& token);

  // Not vectored: these use the first non-empty buffer.
  [[nodiscard]] virtual Result<std::size_t, IoError> read_vectored(
      std::span<const std::span<std::uint8_t>> bufs);
  [[nodiscard]] virtual Result<std::size_t, IoError> write_vectored(
      std::span<const std::span<const std::uint8_t>> bufs);
  [[nodiscard]] virtual bool is_read_vectored() const { return false; }
  [[nodiscard]] virtual bool is_write_vectored() const { return false; }

  // Derived operations; an interrupted call is repeated.
  [[nodiscard]] Result<void, IoError> read_exact(std::span<std::uint8_t> buf);
  [[nodiscard]] Result<std::size_t, IoError> read_to_end(std::vector<std::uint8_t>& out);
  [[nodiscard]] Result<void, IoError> write_all(std::span<const std::uint8_t> buf);

 protected:
  // Checked by a transport after it has taken its waker's count, so a cancel is either seen
  // here or ends the wait that follows.
  [[nodiscard]] bool operation_cancelled() const {
    return operation_cancel_ && operation_cancel_->is_cancelled();
  }

  std::optional<base::Instant> read_deadline_;
  std::optional<CancelToken> operation_cancel_;
};

// Gives a transport the token of the operation that drives it for a scope, and puts back the
// one it had after. The waker must already be attached to the token for a cancel to end I/O
// that is pending.
class CancelScope {
 public:
  CancelScope(Transport& t, const CancelToken& token) : t_(t), before_(t.operation_cancel()) {
    t_.set_operation_cancel(token);
  }
  ~CancelScope() { t_.set_operation_cancel(std::move(before_)); }
  CancelScope(const CancelScope&) = delete;
  CancelScope& operator=(const CancelScope&) = delete;

 private:
  Transport& t_;
  std::optional<CancelToken> before_;
};

// Gives a transport a read deadline for a scope and clears it after.
class ReadDeadlineScope {
 public:
  ReadDeadlineScope(Transport& t, std::optional<base::Instant> until) : t_(t) {
    t_.set_read_deadline(until);
  }
  ~ReadDeadlineScope() { t_.set_read_deadline(std::nullopt); }
  ReadDeadlineScope(const ReadDeadlineScope&) = delete;
  ReadDeadlineScope& operator=(const ReadDeadlineScope&) = delete;
  void reset(std::optional<base::Instant> until) { t_.set_read_deadline(until); }

 private:
  Transport& t_;
};

// What a reader does with a failed read.
struct ReadErrorClass {
  enum class Action : std::uint8_t { NoData, Retry, Fail };
  Action action;
  std::optional<TransportError> error;  // set for Fail: Cancelled or Io
};

[[nodiscard]] ReadErrorClass classify_read_error(const IoError& error);

// Timeouts in whole milliseconds as sockets take them: a fraction rounds up, and anything past
// 4,294,967,295 ms saturates. Absent gives 0 (no limit); zero is refused.
[[nodiscard]] Result<std::uint32_t, IoError> timeout_millis(
    std::optional<std::chrono::nanoseconds> timeout);

}  // namespace lk::wire
