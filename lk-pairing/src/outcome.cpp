/*
 * Names pairing outcomes, compares them, prints them and builds the failed kind from borrowed
 * text. variant_name supplies what describe prints for an outcome without failure details.
 */
#include "lk/pairing/outcome.hpp"

namespace lk::pairing {

std::string_view variant_name(PairingOutcome::Kind kind) {
  using K = PairingOutcome::Kind;
  switch (kind) {
    case K::Paired:
      return "Paired";
    case K::AlreadyPaired:
      return "AlreadyPaired";
    case K::DialogPending:
      return "DialogPending";
    case K::PasscodeRequired:
      return "PasscodeRequired";
    case K::Denied:
      return "Denied";
    case K::TimedOut:
      return "TimedOut";
    case K::DeviceGone:
      return "DeviceGone";
    case K::Failed:
      return "Failed";
  }
  // Reached only by a value outside the listed kinds, which is then reported as a failure.
  return "Failed";
}

bool operator==(const PairingOutcome& a, const PairingOutcome& b) {
  if (a.kind() != b.kind()) return false;
  const auto* fa = a.failure();
  const auto* fb = b.failure();
  // The kinds are equal at this point, so one null failure means the other is null too, and the
  // kind alone decides.
  if (fa == nullptr) return true;
  return fa->lockdown_error == fb->lockdown_error && fa->detail == fb->detail;
}

base::FmtResult PairingOutcome::describe(base::Formatter& f) const {
  if (const Failed* failed = failure()) {
    return base::DebugStruct(f, "Failed")
        .field("lockdown_error", failed->lockdown_error)
        .field("detail", failed->detail)
        .finish();
  }
  return f.write(variant_name(kind()));
}

PairingOutcome failed_outcome(std::string_view detail,
                              std::optional<std::string_view> lockdown_error) {
  // Both texts are copied, so the outcome does not depend on the caller's buffers.
  std::optional<std::string> name;
  if (lockdown_error) name.emplace(*lockdown_error);
  return PairingOutcome::failed(std::move(name), std::string(detail));
}

}  // namespace lk::pairing
