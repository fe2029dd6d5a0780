/*
 * Replays a scripted stream from memory and records what the code under test sends. Reads work on
 * the front of script_, which holds byte runs, timeouts, errors or a lasting end, and offset_
 * marks how much of a front byte run is already used. Writes only append to written_ and leave the
 * script alone.
 */
#include "lk/testkit/memory_transport.hpp"

#include <algorithm>
#include <cstring>

namespace lk::testkit {

using lk::make_unexpected;
using wire::IoError;
using wire::IoKind;
using wire::timeout_millis;

MemoryTransport& MemoryTransport::then_bytes(std::vector<std::uint8_t> bytes) {
  // An empty run would make read return 0, which looks like the end of the stream.
  if (!bytes.empty()) script_.push_back(std::move(bytes));
  return *this;
}

base::FmtResult MemoryTransport::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "MemoryTransport")
      .field("steps_left", script_.size())
      .field("written", written_.size())
      .finish();
}

Result<std::size_t, IoError> MemoryTransport::read(std::span<std::uint8_t> buf) {
  if (script_.empty()) return std::size_t{0};
  Step& step = script_.front();
  if (auto* bytes = std::get_if<std::vector<std::uint8_t>>(&step)) {
    std::size_t n = std::min(buf.size(), bytes->size() - offset_);
    // A max_read_ of 0 means no cap. With 10 bytes left, a 6-byte buffer and a cap of 4, n is 4.
    if (max_read_ > 0) n = std::min(n, max_read_);
    if (n > 0) std::memcpy(buf.data(), bytes->data() + offset_, n);
    offset_ += n;
    if (offset_ == bytes->size()) {
      script_.pop_front();
      offset_ = 0;
    }
    return n;
  }
  if (std::holds_alternative<TimedOut>(step)) {
    script_.pop_front();
    return make_unexpected(IoError::custom(IoKind::WouldBlock, "read timed out"));
  }
  if (auto* e = std::get_if<IoError>(&step)) {
    // Moved out first, because pop_front destroys the step that e points into.
    IoError err = std::move(*e);
    script_.pop_front();
    return make_unexpected(std::move(err));
  }
  return std::size_t{0};  // the end of the stream stays
}

Result<std::size_t, IoError> MemoryTransport::read_vectored(
    std::span<const std::span<std::uint8_t>> bufs) {
  if (!vectored_) return Transport::read_vectored(bufs);
  std::size_t total = 0;
  for (const auto& b : bufs) {
    if (b.empty()) continue;
    // Later buffers take only what is left of the same byte run.
    if (total > 0 && (script_.empty() || offset_ == 0)) break;
    auto n = read(b);
    if (!n) return total > 0 ? Result<std::size_t, IoError>(total) : n;
    total += *n;
    if (*n < b.size()) break;
  }
  return total;
}

Result<std::size_t, IoError> MemoryTransport::write(std::span<const std::uint8_t> buf) {
  // The failure is not used up: later writes keep returning it and record nothing.
  if (write_failure_) return make_unexpected(*write_failure_);
  written_.insert(written_.end(), buf.begin(), buf.end());
  return buf.size();
}

Result<void, IoError> MemoryTransport::set_read_timeout(std::optional<std::chrono::nanoseconds> t) {
  // The conversion only checks the range. On failure the earlier timeout stays.
  if (auto ms = timeout_millis(t); !ms) return make_unexpected(std::move(ms.error()));
  read_timeout_ = t;
  return {};
}

Result<void, IoError> MemoryTransport::set_write_timeout(
    std::optional<std::chrono::nanoseconds> t) {
  if (auto ms = timeout_millis(t); !ms) return make_unexpected(std::move(ms.error()));
  write_timeout_ = t;
  return {};
}

}  // namespace lk::testkit
