// What a failed session start says about trust, shared with its tests.
#pragma once

#include <optional>

#include "lk/lockdown/error.hpp"
#include "lk/sidecar/events.hpp"

namespace lk::sidecar::detail {

// A failed session start that is a trust verdict; none for a failure that is an error.
struct Verdict {
  TrustState trust;
  TrustDetail detail;
};
[[nodiscard]] std::optional<Verdict> trust_verdict(const lockdown::LockdownError& e);

}  // namespace lk::sidecar::detail
