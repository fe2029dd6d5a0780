/*
 * Builds the transport layer's errors and turns them into text. The factories here start from a
 * kind and fill only the fields that kind uses: an I/O error, two sizes or a text. The kind later
 * decides which of those fields display() and describe() read, so a new kind that carries data
 * needs its own case in both, as well as a name in variant_name().
 */
#include <fmt/format.h>

#include "lk/wire/transport_error.hpp"

namespace lk::wire {

std::string_view variant_name(TransportError::Kind kind) {
  using K = TransportError::Kind;
  switch (kind) {
    case K::Io: return "Io";
    case K::Closed: return "Closed";
    case K::Cancelled: return "Cancelled";
    case K::DeadlineExceeded: return "DeadlineExceeded";
    case K::FrameTooLarge: return "FrameTooLarge";
    case K::Desync: return "Desync";
    case K::InvalidEndpoint: return "InvalidEndpoint";
    case K::UnsupportedEndpoint: return "UnsupportedEndpoint";
  }
  return "Io";
}

TransportError TransportError::io(IoError error) {
  TransportError e(Kind::Io);
  e.io_ = std::move(error);
  return e;
}

TransportError TransportError::frame_too_large(std::uint64_t len, std::uint64_t limit) {
  TransportError e(Kind::FrameTooLarge);
  e.len_ = len;
  e.limit_ = limit;
  return e;
}

TransportError TransportError::desync(std::string text) {
  TransportError e(Kind::Desync);
  e.text_ = std::move(text);
  return e;
}

TransportError TransportError::invalid_endpoint(std::string text) {
  TransportError e(Kind::InvalidEndpoint);
  e.text_ = std::move(text);
  return e;
}

TransportError TransportError::unsupported_endpoint(std::string text) {
  TransportError e(Kind::UnsupportedEndpoint);
  e.text_ = std::move(text);
  return e;
}

std::string TransportError::display() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("I/O error: {}", io_ ? io_->text : std::string());
    case Kind::Closed: return "connection closed by the peer";
    case Kind::Cancelled: return "cancelled";
    case Kind::DeadlineExceeded: return "deadline exceeded";
    case Kind::FrameTooLarge:
      return fmt::format("frame of {} bytes exceeds the limit of {}", len_, limit_);
    case Kind::Desync: return fmt::format("stream desynchronised: {}", text_);
    case Kind::InvalidEndpoint: return fmt::format("invalid endpoint {}", text_);
    case Kind::UnsupportedEndpoint:
      return fmt::format("endpoint not supported on this platform: {}", text_);
  }
  return {};
}

// Gives the debug form, while display() gives the sentence for people: frame_too_large(5, 4)
// becomes FrameTooLarge { len: 5, limit: 4 } here, and desync("lost") becomes Desync("lost").
base::FmtResult TransportError::describe(base::Formatter& f) const {
  switch (kind_) {
    case Kind::Io: return base::DebugTuple(f, "Io").field(*io_).finish();
    case Kind::FrameTooLarge:
      return base::DebugStruct(f, "FrameTooLarge").field("len", len_).field("limit", limit_).finish();
    case Kind::Desync:
    case Kind::InvalidEndpoint:
    case Kind::UnsupportedEndpoint:
      return base::DebugTuple(f, variant_name(kind_)).field(text_).finish();
    // Closed, Cancelled and DeadlineExceeded land here. They carry no data, so the bare name is
    // their whole debug form.
    default: return f.write(variant_name(kind_));
  }
}

// Treats a connection as lost when the kind is Closed or when an I/O error has one of the four
// kinds below. Cancelled and DeadlineExceeded give false, since they say nothing about the peer.
bool is_disconnect(const TransportError& e) {
  if (e.kind() == TransportError::Kind::Closed) return true;
  if (const IoError* io = e.io_error()) {
    switch (io->kind) {
      case IoKind::ConnectionReset:
      case IoKind::ConnectionAborted:
      case IoKind::BrokenPipe:
      case IoKind::UnexpectedEof: return true;
      default: return false;
    }
  }
  return false;
}

}  // namespace lk::wire
