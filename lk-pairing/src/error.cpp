/*
 * Reads a PairingError back out: its text or nested error, whether it stems from a cancelled
 * token, and its user-facing and debug forms. The accessors probe the variant with get<T>() and
 * give an empty or null result when another alternative is held. is_cancelled() builds on them,
 * while display() and describe() visit the variant, so a new alternative without an overload there
 * does not compile.
 */
#include "lk/pairing/error.hpp"

namespace lk::pairing {

std::string_view variant_name(PairingError::Kind kind) {
  using K = PairingError::Kind;
  switch (kind) {
    case K::KeyGeneration:
      return "KeyGeneration";
    case K::Certificate:
      return "Certificate";
    case K::SaveFailed:
      return "SaveFailed";
    case K::Lockdown:
      return "Lockdown";
    case K::Usbmux:
      return "Usbmux";
  }
  // Reached only by a value outside the enumeration, since every enumerator returns above.
  return "KeyGeneration";
}

// The view points into the stored string, so it is valid only while this error lives unchanged.
std::string_view PairingError::text() const {
  if (const auto* k = get<KeyGeneration>()) return k->text;
  if (const auto* c = get<Certificate>()) return c->text;
  return {};
}

const usbmux::MuxError* PairingError::mux_error() const {
  if (const auto* s = get<SaveFailed>()) return &s->error;
  if (const auto* u = get<Usbmux>()) return &u->error;
  return nullptr;
}

const lockdown::LockdownError* PairingError::lockdown_error() const {
  const auto* l = get<Lockdown>();
  return l ? &l->error : nullptr;
}

// A lockdown failure can be cancelled itself or wrap a cancelled usbmux error, so both levels are
// asked. Otherwise the usbmux error of Usbmux or SaveFailed decides; KeyGeneration and Certificate
// have neither and give false.
bool PairingError::is_cancelled() const {
  if (const auto* l = lockdown_error()) {
    if (l->is_cancelled()) return true;
    const usbmux::MuxError* inner = l->mux_error();
    return inner && inner->is_cancelled();
  }
  const usbmux::MuxError* m = mux_error();
  return m && m->is_cancelled();
}

std::string PairingError::display() const {
  struct Visitor {
    std::string operator()(const KeyGeneration& k) const {
      return "key generation failed: " + k.text;
    }
    std::string operator()(const Certificate& c) const {
      return "certificate generation failed: " + c.text;
    }
    std::string operator()(const SaveFailed& s) const {
      return "the pair record could not be saved: " + s.error.display();
    }
    // The nested error's text stands alone here, without a prefix for the pairing step.
    std::string operator()(const Lockdown& l) const { return l.error.display(); }
    std::string operator()(const Usbmux& u) const { return u.error.display(); }
  };
  return std::visit(Visitor{}, v_);
}

base::FmtResult PairingError::describe(base::Formatter& f) const {
  struct Visitor {
    base::Formatter& f;
    base::FmtResult operator()(const KeyGeneration& k) const {
      return base::DebugTuple(f, "KeyGeneration").field(k.text).finish();
    }
    base::FmtResult operator()(const Certificate& c) const {
      return base::DebugTuple(f, "Certificate").field(c.text).finish();
    }
    base::FmtResult operator()(const SaveFailed& s) const {
      return base::DebugTuple(f, "SaveFailed").field(s.error).finish();
    }
    base::FmtResult operator()(const Lockdown& l) const {
      return base::DebugTuple(f, "Lockdown").field(l.error).finish();
    }
    base::FmtResult operator()(const Usbmux& u) const {
      return base::DebugTuple(f, "Usbmux").field(u.error).finish();
    }
  };
  return std::visit(Visitor{f}, v_);
}

}  // namespace lk::pairing
