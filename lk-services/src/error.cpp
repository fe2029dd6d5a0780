/*
 * Gives the service layer's error variant its text forms and narrow accessors. A caller can ask
 * for a fixed kind name, the AFC status number, the reply text, a readable sentence or a debug
 * form. The last two go through std::visit, so an alternative added to the variant without a
 * matching overload stops the build. Wrapped lockdown, transport and plist errors supply their own
 * wording.
 */
#include "lk/services/error.hpp"

#include <fmt/format.h>

namespace lk::services {

std::string_view variant_name(ServiceError::Kind kind) {
  using K = ServiceError::Kind;
  switch (kind) {
    case K::SyncLockBusy:
      return "SyncLockBusy";
    case K::Afc:
      return "Afc";
    case K::UnexpectedReply:
      return "UnexpectedReply";
    case K::Lockdown:
      return "Lockdown";
    case K::Transport:
      return "Transport";
    case K::Plist:
      return "Plist";
  }
  // Reached only when kind holds a value outside the enumerators above; leaving out a default lets
  // compilers warn about an unhandled new one.
  return "UnexpectedReply";
}

// Empty for other kinds, so a caller can compare the result with a status number without checking
// the kind first.
std::optional<std::uint64_t> ServiceError::afc_code() const {
  if (const auto* a = std::get_if<Afc>(&v_)) return a->code;
  return std::nullopt;
}

// The view borrows from this error, so it must not outlive it; other kinds give an empty view.
std::string_view ServiceError::text() const {
  if (const auto* u = std::get_if<UnexpectedReply>(&v_)) return u->text;
  return {};
}

std::string ServiceError::display() const {
  struct Visitor {
    std::string operator()(const SyncLockBusy&) const {
      return "the sync lock is held by another host";
    }
    std::string operator()(const Afc& a) const { return fmt::format("AFC error {}", a.code); }
    std::string operator()(const UnexpectedReply& u) const {
      return fmt::format("unexpected service reply: {}", u.text);
    }
    std::string operator()(const lockdown::LockdownError& e) const { return e.display(); }
    std::string operator()(const wire::TransportError& e) const { return e.display(); }
    std::string operator()(const wire::PlistError& e) const { return wire::format_plist_error(e); }
  };
  return std::visit(Visitor{}, v_);
}

// Status 7 prints as Afc(7) here, while display() gives "AFC error 7".
base::FmtResult ServiceError::describe(base::Formatter& f) const {
  struct Visitor {
    base::Formatter& f;
    base::FmtResult operator()(const SyncLockBusy&) const { return f.write("SyncLockBusy"); }
    base::FmtResult operator()(const Afc& a) const {
      return base::DebugTuple(f, "Afc").field(a.code).finish();
    }
    base::FmtResult operator()(const UnexpectedReply& u) const {
      return base::DebugTuple(f, "UnexpectedReply").field(u.text).finish();
    }
    base::FmtResult operator()(const lockdown::LockdownError& e) const {
      return base::DebugTuple(f, "Lockdown").field(e).finish();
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

}  // namespace lk::services
