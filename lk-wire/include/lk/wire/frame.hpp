// Frames of a 32-bit big-endian length and a body. The reader keeps what it has read
// between calls, so a read time-out in the middle of a frame loses nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/wire/transport.hpp"
#include "lk/wire/transport_error.hpp"

namespace lk::wire {

class FrameReader {
 public:
  explicit FrameReader(std::uint32_t limit) : limit_(limit) {}

  [[nodiscard]] std::uint32_t limit() const { return limit_; }
  // Whether a frame has been started and not yet returned.
  [[nodiscard]] bool in_frame() const { return header_filled_ > 0; }

  base::FmtResult describe(base::Formatter& f) const;

 private:
  struct Body {
    std::vector<std::uint8_t> bytes;
    std::size_t filled = 0;
  };

  friend Result<std::optional<std::vector<std::uint8_t>>, TransportError> read_frame(
      FrameReader& reader, Transport& transport);

  std::uint32_t limit_;
  std::uint8_t header_filled_ = 0;
  std::array<std::uint8_t, 4> header_{};
  std::optional<Body> body_;
};

// A complete body; nothing yet when the read time-out expired (the reader keeps its place);
// or the error. An announced length above the limit fails on every later call too.
[[nodiscard]] Result<std::optional<std::vector<std::uint8_t>>, TransportError> read_frame(
    FrameReader& reader, Transport& transport);

[[nodiscard]] Result<void, TransportError> write_frame(Transport& transport,
                                                       std::span<const std::uint8_t> body);

}  // namespace lk::wire
