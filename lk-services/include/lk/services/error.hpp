// The failure of the device services (AFC, notification_proxy and the sync
// lock). Errors of lower layers are carried whole and keep their own texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "lk/base/describe.hpp"
#include "lk/lockdown/error.hpp"
#include "lk/wire/plist.hpp"
#include "lk/wire/transport_error.hpp"

namespace lk::services {

// Holds exactly one failure at a time as a variant. The constructor is private, so the named
// factories below are how other code makes an error from one of the alternatives, and each call
// site spells out which kind it means.
class ServiceError {
 public:
  struct SyncLockBusy {};
  struct Afc {
    std::uint64_t code = 0;
  };
  struct UnexpectedReply {
    std::string text;
  };
  enum class Kind : std::uint8_t { SyncLockBusy, Afc, UnexpectedReply, Lockdown, Transport, Plist };

  [[nodiscard]] static ServiceError sync_lock_busy() { return ServiceError(SyncLockBusy{}); }
  [[nodiscard]] static ServiceError afc(std::uint64_t code) { return ServiceError(Afc{code}); }
  [[nodiscard]] static ServiceError unexpected_reply(std::string text) {
    return ServiceError(UnexpectedReply{std::move(text)});
  }
  [[nodiscard]] static ServiceError lockdown(lockdown::LockdownError e) {
    return ServiceError(std::move(e));
  }
  [[nodiscard]] static ServiceError transport(wire::TransportError e) {
    return ServiceError(std::move(e));
  }
  [[nodiscard]] static ServiceError plist(wire::PlistError e) { return ServiceError(std::move(e)); }

  // Casts the variant index straight to Kind, so Kind and Variant must list the same cases in the
  // same order. For example, afc(19) stores the second alternative, index 1, which is Kind::Afc. A
  // case added or moved in one list alone would mislabel errors without a compile error.
  [[nodiscard]] Kind kind() const { return static_cast<Kind>(v_.index()); }
  // The status code of Afc.
  [[nodiscard]] std::optional<std::uint64_t> afc_code() const;
  // The text of UnexpectedReply; empty for the others.
  [[nodiscard]] std::string_view text() const;
  // Null when another kind is held. The pointer refers into this object, so it must not outlive
  // the error or an assignment to it.
  [[nodiscard]] const lockdown::LockdownError* lockdown_error() const {
    return std::get_if<lockdown::LockdownError>(&v_);
  }
  [[nodiscard]] const wire::TransportError* transport_error() const {
    return std::get_if<wire::TransportError>(&v_);
  }
  [[nodiscard]] const wire::PlistError* plist_error() const {
    return std::get_if<wire::PlistError>(&v_);
  }
  [[nodiscard]] bool is_transport(wire::TransportError::Kind k) const {
    const wire::TransportError* t = transport_error();
    return t != nullptr && t->kind() == k;
  }
  // Looks at the Transport alternative alone: a lockdown error gives false whatever it carries
  // inside.
  [[nodiscard]] bool is_cancelled() const {
    return is_transport(wire::TransportError::Kind::Cancelled);
  }

  [[nodiscard]] std::string display() const;
  base::FmtResult describe(base::Formatter& f) const;

 private:
  using Variant = std::variant<SyncLockBusy, Afc, UnexpectedReply, lockdown::LockdownError,
                               wire::TransportError, wire::PlistError>;
  // T must be one of the variant's alternatives; being explicit and private, it allows no silent
  // conversion from a lower layer's error.
  template <class T>
  explicit ServiceError(T v) : v_(std::move(v)) {}
  Variant v_;
};

[[nodiscard]] std::string_view variant_name(ServiceError::Kind kind);

[[nodiscard]] inline std::string format_service_error(const ServiceError& e) { return e.display(); }

}  // namespace lk::services
