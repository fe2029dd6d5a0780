// The failures of the usbmux client, with their fixed texts, and why usbmuxd is unavailable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

#include "lk/base/describe.hpp"
#include "lk/wire/plist.hpp"
#include "lk/wire/transport_error.hpp"

namespace lk::usbmux {

// Reaches the host in "service.down"; the variant order is part of that contract.
enum class ProblemKind : std::uint8_t {
  ConnectionRefused,
  Timeout,
  AccessDenied,
  Unresponsive,
  ProtocolError,
  UnsupportedDaemon,
};

[[nodiscard]] std::string_view variant_name(ProblemKind kind);

class MuxError {
 public:
  // Listed in the same order as the alternatives of Variant, because kind() casts the variant's
  // index straight to this enum: Protocol is 7 in both. Add, remove or move an entry in both
  // places together.
  enum class Kind : std::uint8_t {
    Unreachable,
    BadVersion,
    BadCommand,
    BadDevice,
    ConnectionRefused,
    BadMessage,
    PairRecordStorage,
    Protocol,
    Plist,
    Transport,
  };

  // Carries a ProblemKind, whose own ConnectionRefused is a different thing from the struct of
  // that name below.
  struct Unreachable {
    ProblemKind kind = ProblemKind::ConnectionRefused;
    std::string detail;
  };
  // The empty structs hold no data; their distinct types alone select the alternative.
  struct BadVersion {};
  struct BadCommand {};
  struct BadDevice {};
  struct ConnectionRefused {
    // The port requested with Connect; result_error is given 0 for other commands.
    std::uint16_t port = 0;
  };
  struct BadMessage {};
  struct PairRecordStorage {
    std::uint64_t errno_value = 0;
  };
  struct Protocol {
    std::string text;
  };
  struct Plist {
    wire::PlistError error;
  };
  struct Transport {
    wire::TransportError error;
  };

  using Variant = std::variant<Unreachable, BadVersion, BadCommand, BadDevice, ConnectionRefused,
                               BadMessage, PairRecordStorage, Protocol, Plist, Transport>;

  // Every variant converts.
  template <class T>
  requires std::is_constructible_v<Variant, T&&> MuxError(T&& v) : v_(std::forward<T>(v)) {}

  [[nodiscard]] static MuxError unreachable(ProblemKind kind, std::string detail) {
    return MuxError(Unreachable{kind, std::move(detail)});
  }
  [[nodiscard]] static MuxError protocol(std::string text) {
    return MuxError(Protocol{std::move(text)});
  }
  [[nodiscard]] static MuxError plist(wire::PlistError e) { return MuxError(Plist{std::move(e)}); }
  [[nodiscard]] static MuxError transport(wire::TransportError e) {
    return MuxError(Transport{std::move(e)});
  }
  // Cancellation has no Kind of its own: kind() reports Transport, so callers tell it apart with
  // is_cancelled().
  [[nodiscard]] static MuxError cancelled() { return transport(wire::TransportError::cancelled()); }
  // Wraps twice, IoError into TransportError and that into Transport, so transport_error() finds
  // it too.
  [[nodiscard]] static MuxError io(wire::IoError e) {
    return transport(wire::TransportError::io(std::move(e)));
  }

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(v_.index()); }
  template <class T>
  [[nodiscard]] const T* get() const {
    // Null when another alternative is held. The pointer refers into this error and dangles once
    // the error is destroyed or assigned another alternative.
    return std::get_if<T>(&v_);
  }
  [[nodiscard]] const Variant& variant() const { return v_; }

  // The transport error inside, when there is one.
  [[nodiscard]] const wire::TransportError* transport_error() const {
    const auto* t = get<Transport>();
    return t ? &t->error : nullptr;
  }
  [[nodiscard]] bool is_cancelled() const {
    const auto* t = transport_error();
    // The null test comes first, as every kind but Transport yields no inner error.
    return t && t->kind() == wire::TransportError::Kind::Cancelled;
  }

  [[nodiscard]] std::string display() const;
  base::FmtResult describe(base::Formatter& f) const;

 private:
  // Never starts empty: the converting constructor suppresses the default one, so each new error
  // needs a value.
  Variant v_;
};

[[nodiscard]] std::string_view variant_name(MuxError::Kind kind);

[[nodiscard]] inline std::string format_mux_error(const MuxError& e) { return e.display(); }

}  // namespace lk::usbmux
