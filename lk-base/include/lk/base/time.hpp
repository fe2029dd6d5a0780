// Points in time on the wire: 100-ns intervals since 1601-01-01 UTC, written as RFC 3339
// text of exactly 24 characters (milliseconds, cut).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lk/base/describe.hpp"

namespace lk::base {

struct SystemTime {
  std::uint64_t intervals = 0;  // 100 ns since 1601-01-01T00:00:00Z

  static constexpr std::uint64_t kUnixEpoch = 116444736000000000ULL;

  [[nodiscard]] static SystemTime now();
  [[nodiscard]] static SystemTime from_unix_seconds(std::int64_t seconds);

  friend bool operator==(SystemTime, SystemTime) = default;
  friend auto operator<=>(SystemTime, SystemTime) = default;

  FmtResult describe(Formatter& f) const {
    return DebugStruct(f, "SystemTime").field("intervals", intervals).finish();
  }
};

[[nodiscard]] std::string format_timestamp(SystemTime t);
[[nodiscard]] std::optional<SystemTime> parse_timestamp(std::string_view text);

using MonoClock = std::chrono::steady_clock;
using Instant = MonoClock::time_point;

// Renders a monotonic instant as Instant { t: <ns since the clock's origin> }.
struct InstantView {
  Instant at;
  FmtResult describe(Formatter& f) const {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count();
    return DebugStruct(f, "Instant").field("t", static_cast<std::int64_t>(ns)).finish();
  }
};

// Adds a duration to an instant without overflowing: a far deadline saturates.
[[nodiscard]] Instant saturating_add(Instant base, std::chrono::nanoseconds d);
[[nodiscard]] std::chrono::nanoseconds saturating_millis(std::uint64_t ms);

}  // namespace lk::base
