/*
 * Gives the usbmuxd errors their two textual forms: display writes a sentence for people, describe
 * a structured form that names the variant and its fields. Both visit the variant inside MuxError,
 * and errors from the plist and transport layers supply their own text. The variant_name overloads
 * turn the enums into fixed names, one of which display puts into its text.
 */
#include "lk/usbmux/error.hpp"

#include <fmt/format.h>

namespace lk::usbmux {

std::string_view variant_name(ProblemKind kind) {
  switch (kind) {
    case ProblemKind::ConnectionRefused: return "ConnectionRefused";
    case ProblemKind::Timeout: return "Timeout";
    case ProblemKind::AccessDenied: return "AccessDenied";
    case ProblemKind::Unresponsive: return "Unresponsive";
    case ProblemKind::ProtocolError: return "ProtocolError";
    case ProblemKind::UnsupportedDaemon: return "UnsupportedDaemon";
  }
  // Reached only by a value outside the enumerators, since the switch covers the named ones.
  return "ConnectionRefused";
}

std::string_view variant_name(MuxError::Kind kind) {
  // Indexed by the enum's numeric value, so the order must follow MuxError::Kind exactly. A new
  // kind needs its name at the same position; appended elsewhere it would shift names, and a
  // missing one would read past the array.
  static constexpr std::string_view kNames[] = {
      "Unreachable", "BadVersion",        "BadCommand", "BadDevice", "ConnectionRefused",
      "BadMessage",  "PairRecordStorage", "Protocol",   "Plist",     "Transport"};
  return kNames[static_cast<std::size_t>(kind)];
}

std::string MuxError::display() const {
  // std::visit needs an overload for every alternative, so a new error type does not compile until
  // it is given a text here and in describe.
  struct Visitor {
    std::string operator()(const Unreachable& u) const {
      return fmt::format("usbmuxd unreachable ({}): {}", variant_name(u.kind), u.detail);
    }
    std::string operator()(const BadVersion&) const { return "usbmuxd rejected protocol version 1"; }
    std::string operator()(const BadCommand&) const { return "usbmuxd rejected the command"; }
    std::string operator()(const BadDevice&) const { return "device not attached"; }
    std::string operator()(const ConnectionRefused& c) const {
      return fmt::format("device refused port {}", c.port);
    }
    std::string operator()(const BadMessage&) const { return "usbmuxd could not parse the request"; }
    std::string operator()(const PairRecordStorage& p) const {
      return fmt::format("pair record storage failed (errno {})", p.errno_value);
    }
    std::string operator()(const Protocol& p) const {
      return fmt::format("usbmuxd protocol violation: {}", p.text);
    }
    std::string operator()(const Plist& p) const { return wire::format_plist_error(p.error); }
    std::string operator()(const Transport& t) const { return t.error.display(); }
  };
  return std::visit(Visitor{}, v_);
}

base::FmtResult MuxError::describe(base::Formatter& f) const {
  struct Visitor {
    // Only a reference: the visitor lives no longer than the std::visit call, and the formatter
    // outlasts it.
    base::Formatter& f;
    base::FmtResult operator()(const Unreachable& u) const {
      return base::DebugStruct(f, "Unreachable").field("kind", u.kind).field("detail", u.detail).finish();
    }
    base::FmtResult operator()(const BadVersion&) const { return f.write("BadVersion"); }
    base::FmtResult operator()(const BadCommand&) const { return f.write("BadCommand"); }
    base::FmtResult operator()(const BadDevice&) const { return f.write("BadDevice"); }
    base::FmtResult operator()(const ConnectionRefused& c) const {
      return base::DebugStruct(f, "ConnectionRefused").field("port", c.port).finish();
    }
    base::FmtResult operator()(const BadMessage&) const { return f.write("BadMessage"); }
    base::FmtResult operator()(const PairRecordStorage& p) const {
      return base::DebugStruct(f, "PairRecordStorage").field("errno", p.errno_value).finish();
    }
    base::FmtResult operator()(const Protocol& p) const {
      return base::DebugTuple(f, "Protocol").field(p.text).finish();
    }
    base::FmtResult operator()(const Plist& p) const {
      return base::DebugTuple(f, "Plist").field(p.error).finish();
    }
    base::FmtResult operator()(const Transport& t) const {
      return base::DebugTuple(f, "Transport").field(t.error).finish();
    }
  };
  return std::visit(Visitor{f}, v_);
}

}  // namespace lk::usbmux
