// An optional point in monotonic time that bounds an operation, and the operations that
// turn it into read slices and errors.
#pragma once

#include <chrono>
#include <optional>

#include "lk/base/describe.hpp"
#include "lk/base/result.hpp"
#include "lk/base/time.hpp"
#include "lk/wire/transport_error.hpp"

namespace lk::wire {

struct Deadline {
  std::optional<base::Instant> at;  // absent: no limit

  [[nodiscard]] static Deadline none() { return {}; }
  [[nodiscard]] static Deadline at_instant(base::Instant t) { return Deadline{t}; }
  [[nodiscard]] bool has_value() const { return at.has_value(); }

  friend bool operator==(const Deadline&, const Deadline&) = default;

  base::FmtResult describe(base::Formatter& f) const;
};

// Now plus `d`; no limit when the sum does not fit the clock.
[[nodiscard]] Deadline deadline_after(std::chrono::nanoseconds d);
[[nodiscard]] bool deadline_expired(const Deadline& d);
[[nodiscard]] Result<void, TransportError> check_deadline(const Deadline& d);
// The time-out of the next read slice: the time left, kept within 1 ms and 1 s.
[[nodiscard]] std::chrono::nanoseconds time_left(const Deadline& d);

// The same tests against a given instant, for callers that already read the clock.
[[nodiscard]] bool deadline_expired_at(const Deadline& d, base::Instant now);
[[nodiscard]] std::chrono::nanoseconds time_left_at(const Deadline& d, base::Instant now);

}  // namespace lk::wire
