/*
 * Builds whole-buffer and scattered I/O on a transport's own read and write. The loops repeat
 * those calls until the buffer is done, the stream ends or an error other than Interrupted
 * arrives. A time-out is such an error: it ends a loop midway, and the result does not tell how
 * many bytes had moved.
 */
#include "lk/wire/transport.hpp"

#include <array>
#include <limits>

namespace lk::wire {

// A transport whose waker() is null gets no hook, so cancelling the token does not wake it.
void Transport::attach_cancel(const CancelToken& token) {
  if (auto w = waker()) token.add_hook(w);
}

Result<std::size_t, IoError> Transport::read_vectored(
    std::span<const std::span<std::uint8_t>> bufs) {
  // One buffer per call is enough, since a short count is a valid result.
  for (const auto& b : bufs)
    if (!b.empty()) return read(b);
  return read(std::span<std::uint8_t>());
}

Result<std::size_t, IoError> Transport::write_vectored(
    std::span<const std::span<const std::uint8_t>> bufs) {
  for (const auto& b : bufs)
    if (!b.empty()) return write(b);
  return write(std::span<const std::uint8_t>());
}

Result<void, IoError> Transport::read_exact(std::span<std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = read(buf);
    if (!n) {
      if (n.error().kind == IoKind::Interrupted) continue;
      return make_unexpected(std::move(n.error()));
    }
    // Zero bytes for a non-empty buffer means the stream ended.
    if (*n == 0)
      return make_unexpected(IoError::custom(IoKind::UnexpectedEof, "failed to fill whole buffer"));
    buf = buf.subspan(*n);
  }
  return {};
}

Result<std::size_t, IoError> Transport::read_to_end(std::vector<std::uint8_t>& out) {
  std::size_t total = 0;
  std::array<std::uint8_t, 8192> chunk{};
  for (;;) {
    auto n = read(chunk);
    if (!n) {
      if (n.error().kind == IoKind::Interrupted) continue;
      return make_unexpected(std::move(n.error()));
    }
    if (*n == 0) return total;
    // Appended at once, so bytes received before a later failure stay in `out`.
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*n));
    total += *n;
  }
}

Result<void, IoError> Transport::write_all(std::span<const std::uint8_t> buf) {
  while (!buf.empty()) {
    auto n = write(buf);
    if (!n) {
      if (n.error().kind == IoKind::Interrupted) continue;
      return make_unexpected(std::move(n.error()));
    }
    if (*n == 0)
      return make_unexpected(IoError::custom(IoKind::WriteZero, "failed to write whole buffer"));
    buf = buf.subspan(*n);
  }
  return {};
}

ReadErrorClass classify_read_error(const IoError& error) {
  using A = ReadErrorClass::Action;
  switch (error.kind) {
    case IoKind::WouldBlock:
    case IoKind::TimedOut: return {A::NoData, std::nullopt};
    case IoKind::Interrupted: return {A::Retry, std::nullopt};
    // Wakes surface as Aborted, so they are reported as a cancel, not an I/O failure.
    case IoKind::Aborted: return {A::Fail, TransportError::cancelled()};
    default: return {A::Fail, TransportError::io(error)};
  }
}

Result<std::uint32_t, IoError> timeout_millis(std::optional<std::chrono::nanoseconds> timeout) {
  if (!timeout) return 0u;
  auto ns = timeout->count();
  if (ns <= 0)
    return make_unexpected(
        IoError::custom(IoKind::InvalidInput, "cannot set a 0 duration timeout"));
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint32_t>::max();
  auto u = static_cast<std::uint64_t>(ns);
  // Rounded up, because 0 stands for no limit: 1 ns gives 1 ms, and 1,500,000 ns gives 2.
  std::uint64_t ms = u / 1'000'000 + (u % 1'000'000 != 0 ? 1 : 0);
  return static_cast<std::uint32_t>(ms > kMax ? kMax : ms);
}

}  // namespace lk::wire
