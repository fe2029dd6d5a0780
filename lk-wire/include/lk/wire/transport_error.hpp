// The error of the wire layer. Outer layers wrap it whole and show its text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lk/base/describe.hpp"
#include "lk/wire/io_error.hpp"

namespace lk::wire {

// Carries one wire failure as a kind plus the details that belong to that kind. Errors are built
// through the static factories, and a reader looks at kind() first, because the other accessors
// answer for every kind with a null pointer, zero or an empty string when nothing was set.
class TransportError {
 public:
  enum class Kind : std::uint8_t {
    Io = 0,
    Closed = 1,
    Cancelled = 2,
    DeadlineExceeded = 3,
    FrameTooLarge = 4,
    Desync = 5,
    InvalidEndpoint = 6,
    UnsupportedEndpoint = 7,
  };

  [[nodiscard]] static TransportError io(IoError error);
  [[nodiscard]] static TransportError closed() { return TransportError(Kind::Closed); }
  [[nodiscard]] static TransportError cancelled() { return TransportError(Kind::Cancelled); }
  [[nodiscard]] static TransportError deadline_exceeded() {
    return TransportError(Kind::DeadlineExceeded);
  }
  // Both numbers are 64-bit because write_frame reports bodies whose size does not fit the 32-bit
  // length header.
  [[nodiscard]] static TransportError frame_too_large(std::uint64_t len, std::uint64_t limit);
  [[nodiscard]] static TransportError desync(std::string text);
  [[nodiscard]] static TransportError invalid_endpoint(std::string text);
  [[nodiscard]] static TransportError unsupported_endpoint(std::string text);

  [[nodiscard]] Kind kind() const { return kind_; }
  // Present for Io only.
  [[nodiscard]] const IoError* io_error() const { return io_ ? &*io_ : nullptr; }
  // FrameTooLarge only.
  [[nodiscard]] std::uint64_t len() const { return len_; }
  [[nodiscard]] std::uint64_t limit() const { return limit_; }
  // Desync, InvalidEndpoint and UnsupportedEndpoint.
  [[nodiscard]] const std::string& text() const { return text_; }

  [[nodiscard]] std::string display() const;
  base::FmtResult describe(base::Formatter& f) const;

 private:
  // Sets the kind alone, so closed, cancelled and deadline_exceeded errors keep the defaults of
  // the other fields.
  explicit TransportError(Kind kind) : kind_(kind) {}

  Kind kind_;
  // io_error() points into this optional, so the pointer is good only while this object lives and
  // keeps its value.
  std::optional<IoError> io_;
  std::uint64_t len_ = 0;
  std::uint64_t limit_ = 0;
  std::string text_;
};

[[nodiscard]] std::string_view variant_name(TransportError::Kind kind);

[[nodiscard]] inline std::string format_transport_error(const TransportError& e) {
  return e.display();
}

// The peer went away, as opposed to any other failure.
[[nodiscard]] bool is_disconnect(const TransportError& e);

}  // namespace lk::wire
