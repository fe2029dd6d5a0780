// The DeviceLink connection's read side: small reads (length fields, block headers, paths)
// are served from one read-ahead buffer filled by large transport reads, so that an upload of
// many small files costs a system call per buffer, not several per file. Large reads into an
// empty buffer go straight to the caller's memory; the upload reader takes whole data pieces
// that already sit in the buffer as views, without copying.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "lk/wire/transport.hpp"

namespace lk::devicelink {

class ReadAheadTransport final : public wire::Transport {
 public:
  static constexpr std::size_t kCapacity = 64 << 10;
  // Reads of at least this size bypass an empty buffer.
  static constexpr std::size_t kDirect = 16 << 10;
  // What a direct read also takes into the buffer, where the transport reads into two places at
  // once: enough for the block header or the path records that follow a data piece, little
  // enough that the next piece's payload mostly arrives in its caller's memory too.
  static constexpr std::size_t kTrail = 512;

  explicit ReadAheadTransport(std::unique_ptr<wire::Transport> inner);

  base::FmtResult describe(base::Formatter& f) const override;
  [[nodiscard]] Result<std::size_t, wire::IoError> read(std::span<std::uint8_t> buf) override;
  [[nodiscard]] Result<std::size_t, wire::IoError> write(
      std::span<const std::uint8_t> buf) override {
    return inner_->write(buf);
  }
  [[nodiscard]] Result<void, wire::IoError> flush() override { return inner_->flush(); }
  [[nodiscard]] Result<void, wire::IoError> set_read_timeout(
      std::optional<std::chrono::nanoseconds> timeout) override {
    return inner_->set_read_timeout(timeout);
  }
  [[nodiscard]] Result<void, wire::IoError> set_write_timeout(
      std::optional<std::chrono::nanoseconds> timeout) override {
    return inner_->set_write_timeout(timeout);
  }
  // Both reach the socket only through the transport this one wraps.
  void set_read_deadline(std::optional<base::Instant> until) override {
    read_deadline_ = until;
    inner_->set_read_deadline(until);
  }
  void set_operation_cancel(std::optional<wire::CancelToken> token) override {
    operation_cancel_ = token;
    inner_->set_operation_cancel(std::move(token));
  }
  [[nodiscard]] std::shared_ptr<wire::CancelHook> waker() const override { return inner_->waker(); }
  [[nodiscard]] std::string description() const override { return inner_->description(); }

  // Bytes received from the device and not yet taken.
  [[nodiscard]] std::span<const std::uint8_t> buffered() const {
    return {buf_.data() + begin_, end_ - begin_};
  }
  // Takes `n` of the buffered bytes; a view of them stays valid until the next read.
  void consume(std::size_t n) { begin_ += std::min(n, end_ - begin_); }
  // With nothing buffered: one read of the transport into the buffer. Bytes read (0 at the end
  // of the stream) or the transport's failure.
  [[nodiscard]] Result<std::size_t, wire::IoError> refill();
  // With nothing buffered: one read that puts the next bytes straight into `direct` and what
  // follows them (up to kTrail bytes) into the buffer. Bytes placed in `direct` (0 at the end
  // of the stream) or the transport's failure.
  [[nodiscard]] Result<std::size_t, wire::IoError> read_direct(std::span<std::uint8_t> direct);
  [[nodiscard]] wire::Transport& inner() const { return *inner_; }

 private:
  std::unique_ptr<wire::Transport> inner_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
};

}  // namespace lk::devicelink
