/*
 * Turns a DeviceLinkError into text in two forms, both chosen by std::visit on the variant held in
 * v_. display() builds a sentence to read, while describe() writes a structured debug form through
 * the base formatter. variant_name() works from a bare Kind and needs no error object. Errors from
 * the wire layer keep their own wording: display() passes it through without a prefix, and
 * describe() nests it inside a Transport or Plist tag.
 */
#include "lk/devicelink/error.hpp"

#include <fmt/format.h>

namespace lk::devicelink {

// A value outside the listed enumerators drops past the switch and is named "Transport".
std::string_view variant_name(DeviceLinkError::Kind kind) {
  using K = DeviceLinkError::Kind;
  switch (kind) {
    case K::NotDeviceLinkMessage:
      return "NotDeviceLinkMessage";
    case K::UnsupportedVersion:
      return "UnsupportedVersion";
    case K::Busy:
      return "Busy";
    case K::HelloRefused:
      return "HelloRefused";
    case K::BadArguments:
      return "BadArguments";
    case K::RawStream:
      return "RawStream";
    case K::Transport:
      return "Transport";
    case K::Plist:
      return "Plist";
  }
  return "Transport";
}

// The visitor has no catch-all overload, so a new alternative in v_ needs its own overload here
// and in describe(). As an example, UnsupportedVersion with major 400 and minor 2 reads
// "unsupported DeviceLink version 400.2".
std::string DeviceLinkError::display() const {
  struct Visitor {
    std::string operator()(const NotDeviceLinkMessage& m) const {
      return fmt::format("not a DeviceLink message: {}", m.text);
    }
    std::string operator()(const UnsupportedVersion& v) const {
      return fmt::format("unsupported DeviceLink version {}.{}", v.major, v.minor);
    }
    std::string operator()(const Busy&) const {
      return "the backup service did not start the DeviceLink exchange (busy)";
    }
    std::string operator()(const HelloRefused& h) const {
      return fmt::format("mobilebackup2 Hello refused with ErrorCode {}", h.code);
    }
    std::string operator()(const BadArguments& b) const {
      return fmt::format("bad arguments for {}: {}", b.message, b.detail);
    }
    std::string operator()(const RawStream& r) const {
      return fmt::format("raw stream violation: {}", r.text);
    }
    std::string operator()(const wire::TransportError& e) const { return e.display(); }
    std::string operator()(const wire::PlistError& e) const { return wire::format_plist_error(e); }
  };
  return std::visit(Visitor{}, v_);
}

// The tags repeat the strings of variant_name(), so a renamed kind has to change in both places.
// The visitor carries the formatter by reference because std::visit hands it just the active
// alternative.
base::FmtResult DeviceLinkError::describe(base::Formatter& f) const {
  struct Visitor {
    base::Formatter& f;
    base::FmtResult operator()(const NotDeviceLinkMessage& m) const {
      return base::DebugTuple(f, "NotDeviceLinkMessage").field(m.text).finish();
    }
    base::FmtResult operator()(const UnsupportedVersion& v) const {
      return base::DebugStruct(f, "UnsupportedVersion")
          .field("major", v.major)
          .field("minor", v.minor)
          .finish();
    }
    base::FmtResult operator()(const Busy&) const { return f.write("Busy"); }
    base::FmtResult operator()(const HelloRefused& h) const {
      return base::DebugStruct(f, "HelloRefused").field("code", h.code).finish();
    }
    base::FmtResult operator()(const BadArguments& b) const {
      return base::DebugStruct(f, "BadArguments")
          .field("message", b.message)
          .field("detail", b.detail)
          .finish();
    }
    base::FmtResult operator()(const RawStream& r) const {
      return base::DebugTuple(f, "RawStream").field(r.text).finish();
    }
    base::FmtResult operator()(const wire::TransportError& e) const {
      return base::DebugTuple(f, "Transport").field(e).finish();
    }
    base::FmtResult operator()(const wire::PlistError& e) const {
      return base::DebugTuple(f, "Plist").field(e).finish();
    }
  };
  return std::visit(Visitor{f}, v_);
}

}  // namespace lk::devicelink
