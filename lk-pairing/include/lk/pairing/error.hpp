// The failures of the pairing pieces: making the keys and certificates, saving the new record,
// and the lockdown and usbmux exchanges around them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "lk/base/describe.hpp"
#include "lk/lockdown/error.hpp"
#include "lk/usbmux/error.hpp"

namespace lk::pairing {

class PairingError {
 public:
  struct KeyGeneration {
    std::string text;
  };
  struct Certificate {
    std::string text;
  };
  // Every attempt to save the record failed; this is the last attempt's error.
  struct SaveFailed {
    usbmux::MuxError error;
  };
  struct Lockdown {
    lockdown::LockdownError error;
  };
  struct Usbmux {
    usbmux::MuxError error;
  };

  enum class Kind : std::uint8_t { KeyGeneration, Certificate, SaveFailed, Lockdown, Usbmux };

  [[nodiscard]] static PairingError key_generation(std::string text) {
    return PairingError(KeyGeneration{std::move(text)});
  }
  [[nodiscard]] static PairingError certificate(std::string text) {
    return PairingError(Certificate{std::move(text)});
  }
  [[nodiscard]] static PairingError save_failed(usbmux::MuxError e) {
    return PairingError(SaveFailed{std::move(e)});
  }
  [[nodiscard]] static PairingError from_lockdown(lockdown::LockdownError e) {
    return PairingError(Lockdown{std::move(e)});
  }
  [[nodiscard]] static PairingError from_usbmux(usbmux::MuxError e) {
    return PairingError(Usbmux{std::move(e)});
  }

  [[nodiscard]] Kind kind() const { return static_cast<Kind>(v_.index()); }
  template <class T>
  [[nodiscard]] const T* get() const {
    return std::get_if<T>(&v_);
  }
  // The text of KeyGeneration and Certificate; empty for the others.
  [[nodiscard]] std::string_view text() const;
  // The usbmux error of SaveFailed and Usbmux.
  [[nodiscard]] const usbmux::MuxError* mux_error() const;
  [[nodiscard]] const lockdown::LockdownError* lockdown_error() const;
  // A cancelled token, seen through either the lockdown or the usbmux layer.
  [[nodiscard]] bool is_cancelled() const;

  [[nodiscard]] std::string display() const;
  base::FmtResult describe(base::Formatter& f) const;

 private:
  using Variant = std::variant<KeyGeneration, Certificate, SaveFailed, Lockdown, Usbmux>;
  template <class T>
  explicit PairingError(T v) : v_(std::move(v)) {}
  Variant v_;
};

[[nodiscard]] std::string_view variant_name(PairingError::Kind kind);

[[nodiscard]] inline std::string format_pairing_error(const PairingError& e) { return e.display(); }

}  // namespace lk::pairing
