// The failures of the lockdown client, the service starter and the TLS connector. All are
// plain values that own their texts; wrapped errors of lower layers keep their own texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "lk/base/describe.hpp"
#include "lk/wire/io_error.hpp"
#include "lk/wire/plist.hpp"
#include "lk/wire/transport_error.hpp"
#include "lk/usbmux/error.hpp"

namespace lk::lockdown {

// The device's "Error" names; the numbers are relied on by the layers above.
enum class LockdownErrorCode : std::uint8_t {
  InvalidResponse = 0,
  MissingKey = 1,
  MissingValue = 2,
  GetProhibited = 3,
  SetProhibited = 4,
  RemoveProhibited = 5,
  ImmutableValue = 6,
  PasswordProtected = 7,
  UserDeniedPairing = 8,
  PairingDialogResponsePending = 9,
  MissingHostID = 10,
  InvalidHostID = 11,
  SessionActive = 12,
  SessionInactive = 13,
  MissingSessionID = 14,
  InvalidSessionID = 15,
  MissingService = 16,
  InvalidService = 17,
  ServiceLimit = 18,
  MissingPairRecord = 19,
  SavePairRecordFailed = 20,
  InvalidPairRecord = 21,
  InvalidActivationRecord = 22,
  MissingActivationRecord = 23,
  ServiceProhibited = 24,
  EscrowLocked = 25,
  PairingProhibitedOverThisConnection = 26,
  FMiPProtected = 27,
  MCProtected = 28,
  MCChallengeRequired = 29,
  InvalidConnection = 30,
  PasscodeRequired = 31,
  Other = 32,
};

[[nodiscard]] std::string_view variant_name(LockdownErrorCode code);
// Exact, case-sensitive match of the whole name; Other for anything else.
[[nodiscard]] LockdownErrorCode lockdown_error_code(std::string_view error);

enum class TlsFailureKind : std::uint8_t {
  HandshakeRejected = 0,
  BadCredentials = 1,
  Io = 2,
  Other = 3,
};

[[nodiscard]] std::string_view variant_name(TlsFailureKind kind);

struct TlsFailure {
  TlsFailureKind kind = TlsFailureKind::Other;
  std::string detail;

  [[nodiscard]] static TlsFailure rejected(std::string detail) {
    return {TlsFailureKind::HandshakeRejected, std::move(detail)};
  }
  [[nodiscard]] static TlsFailure from_io(const wire::IoError& e) {
    return {TlsFailureKind::Io, e.display()};
  }
  [[nodiscard]] static TlsFailure other(std::string detail) {
    return {TlsFailureKind::Other, std::move(detail)};
  }

  friend bool operator==(const TlsFailure&, const TlsFailure&) = default;
  base::FmtResult describe(base::Formatter& f) const;
};

class LockdownError {
 public:
  struct Device {
    std::string error;
    LockdownErrorCode code = LockdownErrorCode::Other;
  };
  struct RestoreMode {};
  struct UnexpectedReply {
    std::string text;
  };
  struct PairRecordUnusable {
    std::string text;
  };
  enum class Kind : std::uint8_t {
    Device,
    RestoreMode,
    UnexpectedReply,
    PairRecordUnusable,
    Tls,
    Usbmux,
    Transport,
    Plist,
  };

  // The code is looked up from the text.
  [[nodiscard]] static LockdownError device(std::string error);
  [[nodiscard]] static LockdownError restore_mode() { return LockdownError(RestoreMode{}); }
  [[nodiscard]] static LockdownError unexpected_reply(std::string text) {
    return LockdownError(UnexpectedReply{std::move(text)});
  }
  [[nodiscard]] static LockdownError pair_record_unusable(std::string text) {
    return LockdownError(PairRecordUnusable{std::move(text)});
  }
  [[nodiscard]] static LockdownError tls(TlsFailure f) { return LockdownError(std::move(f)); }
  [[nodiscard]] static LockdownError usbmux(const usbmux::MuxError& e);
  [[nodiscard]] static LockdownError transport(wire::TransportError e) {
    return LockdownError(std::move(e));
  }
  [[nodiscard]] static LockdownError plist(wire::PlistError e) { return LockdownError(std::move(e)); }

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(v_.index()); }
  [[nodiscard]] const Device* device_error() const { return std::get_if<Device>(&v_); }
  [[nodiscard]] const TlsFailure* tls_failure() const { return std::get_if<TlsFailure>(&v_); }
  [[nodiscard]] const usbmux::MuxError* mux_error() const { return std::get_if<usbmux::MuxError>(&v_); }
  [[nodiscard]] const wire::TransportError* transport_error() const {
    return std::get_if<wire::TransportError>(&v_);
  }
  [[nodiscard]] const wire::PlistError* plist_error() const { return std::get_if<wire::PlistError>(&v_); }
  // The text of UnexpectedReply and PairRecordUnusable; empty for the others.
  [[nodiscard]] std::string_view text() const;
  // Shorthands for the checks callers make most.
  [[nodiscard]] bool is_device(LockdownErrorCode code) const {
    const Device* d = device_error();
    return d && d->code == code;
  }
  [[nodiscard]] bool is_cancelled() const {
    const wire::TransportError* t = transport_error();
    return t && t->kind() == wire::TransportError::Kind::Cancelled;
  }

  [[nodiscard]] std::string display() const;
  base::FmtResult describe(base::Formatter& f) const;

 private:
  using Variant = std::variant<Device, RestoreMode, UnexpectedReply, PairRecordUnusable, TlsFailure,
                               usbmux::MuxError, wire::TransportError, wire::PlistError>;
  template <class T>
  explicit LockdownError(T v) : v_(std::move(v)) {}
  Variant v_;
};

[[nodiscard]] std::string_view variant_name(LockdownError::Kind kind);

[[nodiscard]] inline std::string format_lockdown_error(const LockdownError& e) { return e.display(); }

}  // namespace lk::lockdown
