// How a pairing ended when it ended without an error.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "lk/base/describe.hpp"

namespace lk::pairing {

// Holds one of eight alternatives in a variant, where seven are empty tags and only Failed carries
// data. The private constructor leaves the named factories as the way to make a value, so a caller
// cannot put in a type the variant lacks. Readers branch on kind() and call failure() for the
// refusal's details. The value is returned through the success side of a result; failures with an
// error travel separately as PairingError.
class PairingOutcome {
 public:
  struct Paired {};
  struct AlreadyPaired {};
  struct DialogPending {};
  struct PasscodeRequired {};
  struct Denied {};
  struct TimedOut {};
  struct DeviceGone {};
  struct Failed {
    std::optional<std::string> lockdown_error;  // the device's error name, when it refused
    std::string detail;
  };

  // The order must match the Variant list below, because kind() casts the variant's index: Denied
  // is the fifth in both, so index 4 gives Kind::Denied. Insert a new case at the same place in
  // both.
  enum class Kind : std::uint8_t {
    Paired,
    AlreadyPaired,
    DialogPending,
    PasscodeRequired,
    Denied,
    TimedOut,
    DeviceGone,
    Failed,
  };

  [[nodiscard]] static PairingOutcome paired() { return PairingOutcome(Paired{}); }
  [[nodiscard]] static PairingOutcome already_paired() { return PairingOutcome(AlreadyPaired{}); }
  [[nodiscard]] static PairingOutcome dialog_pending() { return PairingOutcome(DialogPending{}); }
  [[nodiscard]] static PairingOutcome passcode_required() {
    return PairingOutcome(PasscodeRequired{});
  }
  [[nodiscard]] static PairingOutcome denied() { return PairingOutcome(Denied{}); }
  [[nodiscard]] static PairingOutcome timed_out() { return PairingOutcome(TimedOut{}); }
  [[nodiscard]] static PairingOutcome device_gone() { return PairingOutcome(DeviceGone{}); }
  [[nodiscard]] static PairingOutcome failed(std::optional<std::string> lockdown_error,
                                             std::string detail) {
    return PairingOutcome(Failed{std::move(lockdown_error), std::move(detail)});
  }

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(v_.index()); }
  // Null unless the outcome is Failed; the pointer is into this object and must not outlive it.
  [[nodiscard]] const Failed* failure() const { return std::get_if<Failed>(&v_); }

  friend bool operator==(const PairingOutcome& a, const PairingOutcome& b);

  // The variant's name; Failed adds its two fields.
  base::FmtResult describe(base::Formatter& f) const;

 private:
  using Variant = std::variant<Paired, AlreadyPaired, DialogPending, PasscodeRequired, Denied,
                               TimedOut, DeviceGone, Failed>;
  template <class T>
  explicit PairingOutcome(T v) : v_(std::move(v)) {}
  Variant v_;
};

[[nodiscard]] std::string_view variant_name(PairingOutcome::Kind kind);

// The Failed outcome from one of the flow's fixed details and the device's error name, if any.
[[nodiscard]] PairingOutcome failed_outcome(std::string_view detail,
                                            std::optional<std::string_view> lockdown_error);

}  // namespace lk::pairing
