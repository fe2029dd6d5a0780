// The failures of the DeviceLink channel, the mobilebackup2 requests and the
// file streams. Wrapped errors of the wire layer keep their own texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "lk/base/describe.hpp"
#include "lk/wire/plist.hpp"
#include "lk/wire/transport_error.hpp"

namespace lk::devicelink {

class DeviceLinkError {
 public:
  struct NotDeviceLinkMessage {
    std::string text;
  };
  struct UnsupportedVersion {
    std::uint64_t major = 0;
    std::uint64_t minor = 0;
  };
  struct Busy {};
  struct HelloRefused {
    std::int64_t code = 0;
  };
  struct BadArguments {
    std::string message;
    std::string detail;
  };
  struct RawStream {
    std::string text;
  };
  enum class Kind : std::uint8_t {
    NotDeviceLinkMessage = 0,
    UnsupportedVersion = 1,
    Busy = 2,
    HelloRefused = 3,
    BadArguments = 4,
    RawStream = 5,
    Transport = 6,
    Plist = 7,
  };

  [[nodiscard]] static DeviceLinkError not_devicelink_message(std::string text) {
    return DeviceLinkError(NotDeviceLinkMessage{std::move(text)});
  }
  [[nodiscard]] static DeviceLinkError unsupported_version(std::uint64_t major,
                                                           std::uint64_t minor) {
    return DeviceLinkError(UnsupportedVersion{major, minor});
  }
  [[nodiscard]] static DeviceLinkError busy() { return DeviceLinkError(Busy{}); }
  [[nodiscard]] static DeviceLinkError hello_refused(std::int64_t code) {
    return DeviceLinkError(HelloRefused{code});
  }
  [[nodiscard]] static DeviceLinkError bad_arguments(std::string message, std::string detail) {
    return DeviceLinkError(BadArguments{std::move(message), std::move(detail)});
  }
  [[nodiscard]] static DeviceLinkError raw_stream(std::string text) {
    return DeviceLinkError(RawStream{std::move(text)});
  }
  [[nodiscard]] static DeviceLinkError transport(wire::TransportError e) {
    return DeviceLinkError(std::move(e));
  }
  [[nodiscard]] static DeviceLinkError plist(wire::PlistError e) {
    return DeviceLinkError(std::move(e));
  }

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(v_.index()); }
  template <class T>
  [[nodiscard]] const T* get() const {
    return std::get_if<T>(&v_);
  }
  [[nodiscard]] const wire::TransportError* transport_error() const {
    return std::get_if<wire::TransportError>(&v_);
  }
  [[nodiscard]] const wire::PlistError* plist_error() const {
    return std::get_if<wire::PlistError>(&v_);
  }
  [[nodiscard]] bool is_transport(wire::TransportError::Kind k) const {
    const auto* t = transport_error();
    return t != nullptr && t->kind() == k;
  }
  [[nodiscard]] bool is_cancelled() const {
    return is_transport(wire::TransportError::Kind::Cancelled);
  }

  // After this error the byte stream can no longer be read in step with the
  // device (an oversized frame whose body was never read, or a closed
  // connection): the owner must end the session; the channel answers every
  // later receive with the same failure without reading.
  [[nodiscard]] bool channel_unusable() const {
    return is_transport(wire::TransportError::Kind::FrameTooLarge) ||
           is_transport(wire::TransportError::Kind::Closed);
  }

  [[nodiscard]] std::string display() const;
  base::FmtResult describe(base::Formatter& f) const;

 private:
  using Variant = std::variant<NotDeviceLinkMessage, UnsupportedVersion, Busy, HelloRefused,
                               BadArguments, RawStream, wire::TransportError, wire::PlistError>;
  template <class T>
  explicit DeviceLinkError(T v) : v_(std::move(v)) {}
  Variant v_;
};

[[nodiscard]] std::string_view variant_name(DeviceLinkError::Kind kind);

[[nodiscard]] inline std::string format_devicelink_error(const DeviceLinkError& e) {
  return e.display();
}

}  // namespace lk::devicelink
