/*
 * Turns lockdown failures into codes, one-line messages and debug renderings. A device's error
 * string goes through device(), which keeps the original text and attaches the code found in one
 * name table; the same table turns a code back into its name. Failures of the multiplexer,
 * transport, TLS and plist layers sit beside the device errors as alternatives of one variant.
 * Both display() and describe() visit that variant, so a new alternative needs a branch in each
 * visitor before the code compiles.
 */
#include "lk/lockdown/error.hpp"

#include <array>
#include <fmt/format.h>

namespace lk::lockdown {

namespace {

// The position of a name is the numeric value of its LockdownErrorCode, so order matters:
// "InvalidHostID" is entry 11 and "PasscodeRequired" entry 31. Inserting or moving a name without
// the same change in the enum would shift the meaning of the codes after it.
constexpr std::array<std::string_view, 32> kCodeNames = {
    "InvalidResponse",
    "MissingKey",
    "MissingValue",
    "GetProhibited",
    "SetProhibited",
    "RemoveProhibited",
    "ImmutableValue",
    "PasswordProtected",
    "UserDeniedPairing",
    "PairingDialogResponsePending",
    "MissingHostID",
    "InvalidHostID",
    "SessionActive",
    "SessionInactive",
    "MissingSessionID",
    "InvalidSessionID",
    "MissingService",
    "InvalidService",
    "ServiceLimit",
    "MissingPairRecord",
    "SavePairRecordFailed",
    "InvalidPairRecord",
    "InvalidActivationRecord",
    "MissingActivationRecord",
    "ServiceProhibited",
    "EscrowLocked",
    "PairingProhibitedOverThisConnection",
    "FMiPProtected",
    "MCProtected",
    "MCChallengeRequired",
    "InvalidConnection",
    "PasscodeRequired",
};

}  // namespace

std::string_view variant_name(LockdownErrorCode code) {
  // A negative value becomes a huge index after this cast, so the one bounds check below covers
  // both ends and yields "Other".
  auto i = static_cast<std::size_t>(code);
  return i < kCodeNames.size() ? kCodeNames[i] : std::string_view("Other");
}

// Matches the whole string, case included, so "invalidhostid" or a name with a trailing space
// gives Other. The caller has to keep the text itself if it wants to tell unknown errors apart.
LockdownErrorCode lockdown_error_code(std::string_view error) {
  for (std::size_t i = 0; i < kCodeNames.size(); ++i) {
    if (kCodeNames[i] == error) return static_cast<LockdownErrorCode>(i);
  }
  return LockdownErrorCode::Other;
}

std::string_view variant_name(TlsFailureKind kind) {
  switch (kind) {
    case TlsFailureKind::HandshakeRejected: return "HandshakeRejected";
    case TlsFailureKind::BadCredentials: return "BadCredentials";
    case TlsFailureKind::Io: return "Io";
    case TlsFailureKind::Other: return "Other";
  }
  // Reached when the value is none of the enumerators; the switch has no default label, which lets
  // a compiler warn about a newly added one.
  return "Other";
}

base::FmtResult TlsFailure::describe(base::Formatter& f) const {
  return base::DebugStruct(f, "TlsFailure").field("kind", kind).field("detail", detail).finish();
}

std::string_view variant_name(LockdownError::Kind kind) {
  using K = LockdownError::Kind;
  switch (kind) {
    case K::Device: return "Device";
    case K::RestoreMode: return "RestoreMode";
    case K::UnexpectedReply: return "UnexpectedReply";
    case K::PairRecordUnusable: return "PairRecordUnusable";
    case K::Tls: return "Tls";
    case K::Usbmux: return "Usbmux";
    case K::Transport: return "Transport";
    case K::Plist: return "Plist";
  }
  return "Device";
}

LockdownError LockdownError::device(std::string error) {
  // The code must be looked up before the string is moved into Device, because the move may leave
  // it empty.
  LockdownErrorCode code = lockdown_error_code(error);
  return LockdownError(Device{std::move(error), code});
}

LockdownError LockdownError::usbmux(const usbmux::MuxError& e) {
  // The restore-mode value is just a starting object; emplace replaces it with the mux error
  // before anyone sees it.
  LockdownError out = restore_mode();
  out.v_.emplace<usbmux::MuxError>(e);
  return out;
}

// Gives the free text of the two kinds that carry one and an empty view for the rest. The view
// refers to text held by this error, so it must not outlive it.
std::string_view LockdownError::text() const {
  if (const auto* u = std::get_if<UnexpectedReply>(&v_)) return u->text;
  if (const auto* p = std::get_if<PairRecordUnusable>(&v_)) return p->text;
  return {};
}

std::string LockdownError::display() const {
  struct Visitor {
    std::string operator()(const Device& d) const { return fmt::format("lockdown error {}", d.error); }
    std::string operator()(const RestoreMode&) const { return "the device is in restore mode"; }
    std::string operator()(const UnexpectedReply& u) const {
      return fmt::format("unexpected lockdown reply: {}", u.text);
    }
    std::string operator()(const PairRecordUnusable& p) const {
      return fmt::format("pair record unusable: {}", p.text);
    }
    std::string operator()(const TlsFailure& t) const {
      return fmt::format("TLS handshake failed ({}): {}", variant_name(t.kind), t.detail);
    }
    // The three wrapped library errors are shown in their own words with no lockdown prefix, so a
    // cancelled transport reads just "cancelled".
    std::string operator()(const usbmux::MuxError& e) const { return std::string(e.display()); }
    std::string operator()(const wire::TransportError& e) const { return e.display(); }
    std::string operator()(const wire::PlistError& e) const { return wire::format_plist_error(e); }
  };
  return std::visit(Visitor{}, v_);
}

base::FmtResult LockdownError::describe(base::Formatter& f) const {
  struct Visitor {
    base::Formatter& f;
    base::FmtResult operator()(const Device& d) const {
      return base::DebugStruct(f, "Device").field("error", d.error).field("code", d.code).finish();
    }
    base::FmtResult operator()(const RestoreMode&) const { return f.write("RestoreMode"); }
    base::FmtResult operator()(const UnexpectedReply& u) const {
      return base::DebugTuple(f, "UnexpectedReply").field(u.text).finish();
    }
    base::FmtResult operator()(const PairRecordUnusable& p) const {
      return base::DebugTuple(f, "PairRecordUnusable").field(p.text).finish();
    }
    base::FmtResult operator()(const TlsFailure& t) const {
      return base::DebugTuple(f, "Tls").field(t).finish();
    }
    base::FmtResult operator()(const usbmux::MuxError& e) const {
      return base::DebugTuple(f, "Usbmux").field(e).finish();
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

}  // namespace lk::lockdown
