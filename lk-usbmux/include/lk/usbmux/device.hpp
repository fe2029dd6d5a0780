// Devices as usbmuxd lists and announces them, their identifiers, and the Listen events.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/usbmux/error.hpp"
#include "lk/wire/plist.hpp"

namespace lk::usbmux {

struct DeviceId {
  std::uint32_t value = 0;
  friend auto operator<=>(const DeviceId&, const DeviceId&) = default;
  base::FmtResult describe(base::Formatter& f) const {
    return base::DebugTuple(f, "DeviceId").field(value).finish();
  }
};

struct Udid {
  std::string as_reported;  // the serial without surrounding white space
  std::string normalized;   // the form the host sees

  friend bool operator==(const Udid&, const Udid&) = default;
  base::FmtResult describe(base::Formatter& f) const;
};

struct ConnectionType {
  enum class Kind : std::uint8_t { Usb, Network, Other };
  Kind kind = Kind::Other;
  std::string other;  // the reported text, for Other

  [[nodiscard]] static ConnectionType usb() { return {Kind::Usb, {}}; }
  [[nodiscard]] static ConnectionType network() { return {Kind::Network, {}}; }
  [[nodiscard]] static ConnectionType of_other(std::string t) { return {Kind::Other, std::move(t)}; }

  friend bool operator==(const ConnectionType&, const ConnectionType&) = default;
  base::FmtResult describe(base::Formatter& f) const;
};

struct DeviceRecord {
  DeviceId device_id;
  Udid udid;
  ConnectionType connection;
  std::optional<std::uint32_t> product_id;
  std::optional<std::uint32_t> location_id;
  wire::plist::Dictionary raw;  // the whole "Properties" dictionary

  // `raw` by content: key order does not matter, reals compare numerically.
  friend bool operator==(const DeviceRecord& a, const DeviceRecord& b);
  base::FmtResult describe(base::Formatter& f) const;
};

// Deep equality of property-list values with dictionaries compared as unordered maps.
[[nodiscard]] bool plist_content_equal(const wire::plist::Value& a, const wire::plist::Value& b);

[[nodiscard]] Udid serial_to_udid(std::string_view serial);
// Unicode white space removed from both ends.
[[nodiscard]] std::string_view trim_unicode_space(std::string_view text);

[[nodiscard]] lk::Result<DeviceRecord, MuxError> parse_device_record(const wire::plist::Dictionary& d);

struct MuxEvent {
  struct Attached {
    DeviceRecord record;
  };
  struct Detached {
    std::uint32_t device_id = 0;
  };
  struct Paired {
    std::uint32_t device_id = 0;
  };
  struct Ignored {
    std::string message_type;
  };
  std::variant<Attached, Detached, Paired, Ignored> v;

  template <class T>
  [[nodiscard]] const T* get() const {
    return std::get_if<T>(&v);
  }
  base::FmtResult describe(base::Formatter& f) const;
};

}  // namespace lk::usbmux
