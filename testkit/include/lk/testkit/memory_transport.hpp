// A transport over scripted bytes, for tests and fuzzing of the readers that sit on
// transports: reads follow a script of byte runs, time-outs, errors and the end of the
// stream; writes are collected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <variant>
#include <vector>

#include "lk/wire/transport.hpp"

namespace lk::testkit {

class MemoryTransport final : public wire::Transport {
 public:
  struct TimedOut {};
  struct EndOfStream {};
  using Step = std::variant<std::vector<std::uint8_t>, TimedOut, wire::IoError, EndOfStream>;

  // At most `max_read` bytes per read (0: as many as the buffer and the current run hold).
  explicit MemoryTransport(std::size_t max_read = 0) : max_read_(max_read) {}

  MemoryTransport& then_bytes(std::vector<std::uint8_t> bytes);
  MemoryTransport& then_timeout() { return then(TimedOut{}); }
  MemoryTransport& then_error(wire::IoError e) { return then(std::move(e)); }
  MemoryTransport& then_eof() { return then(EndOfStream{}); }
  MemoryTransport& then(Step step) {
    script_.push_back(std::move(step));
    return *this;
  }
  // Every later write fails with `e`.
  void fail_writes(wire::IoError e) { write_failure_ = std::move(e); }
  // Reads into several buffers at once (from the current byte run), as a socket does.
  void set_vectored(bool on) { vectored_ = on; }

  [[nodiscard]] const std::vector<std::uint8_t>& written() const { return written_; }
  [[nodiscard]] std::size_t steps_left() const { return script_.size(); }
  [[nodiscard]] std::optional<std::chrono::nanoseconds> read_timeout() const {
    return read_timeout_;
  }

  base::FmtResult describe(base::Formatter& f) const override;
  // An empty script reads as the end of the stream.
  [[nodiscard]] Result<std::size_t, wire::IoError> read(std::span<std::uint8_t> buf) override;
  [[nodiscard]] Result<std::size_t, wire::IoError> write(
      std::span<const std::uint8_t> buf) override;
  [[nodiscard]] Result<std::size_t, wire::IoError> read_vectored(
      std::span<const std::span<std::uint8_t>> bufs) override;
  [[nodiscard]] bool is_read_vectored() const override { return vectored_; }
  [[nodiscard]] Result<void, wire::IoError> flush() override { return {}; }
  [[nodiscard]] Result<void, wire::IoError> set_read_timeout(
      std::optional<std::chrono::nanoseconds> timeout) override;
  [[nodiscard]] Result<void, wire::IoError> set_write_timeout(
      std::optional<std::chrono::nanoseconds> timeout) override;
  [[nodiscard]] std::shared_ptr<wire::CancelHook> waker() const override { return nullptr; }
  [[nodiscard]] std::string description() const override { return "memory"; }

 private:
  std::size_t max_read_;
  bool vectored_ = false;
  std::deque<Step> script_;
  std::size_t offset_ = 0;  // into the byte run at the front
  std::vector<std::uint8_t> written_;
  std::optional<wire::IoError> write_failure_;
  std::optional<std::chrono::nanoseconds> read_timeout_;
  std::optional<std::chrono::nanoseconds> write_timeout_;
};

}  // namespace lk::testkit
