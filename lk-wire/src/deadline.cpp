/*
 * Turns durations into optional points on the monotonic clock and answers whether one has passed
 * and how long a wait may last. A Deadline without a value never expires. The _at variants take
 * the current time from the caller; the others read the clock themselves, and only when a deadline
 * is set.
 */
#include "lk/wire/deadline.hpp"

#include <algorithm>

namespace lk::wire {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

base::FmtResult Deadline::describe(base::Formatter& f) const {
  if (!at) return f.write("None");
  return base::DebugTuple(f, "Some").field(base::InstantView{*at}).finish();
}

Deadline deadline_after(nanoseconds d) {
  auto now = base::MonoClock::now();
  if (d.count() < 0) return Deadline{now};
  // Compared before adding, since now + d would overflow; a wait that long becomes no deadline.
  if (d > base::Instant::max() - now) return Deadline::none();
  return Deadline{now + std::chrono::duration_cast<base::MonoClock::duration>(d)};
}

bool deadline_expired_at(const Deadline& d, base::Instant now) { return d.at && *d.at <= now; }

bool deadline_expired(const Deadline& d) {
  return d.at && deadline_expired_at(d, base::MonoClock::now());
}

Result<void, TransportError> check_deadline(const Deadline& d) {
  if (deadline_expired(d)) return make_unexpected(TransportError::deadline_exceeded());
  return {};
}

nanoseconds time_left_at(const Deadline& d, base::Instant now) {
  if (!d.at) return seconds(1);
  nanoseconds left = *d.at > now ? nanoseconds(*d.at - now) : nanoseconds(0);
  // An expired deadline still yields 1 ms and a distant one 1 s, so a wait loop must call
  // check_deadline to notice expiry.
  return std::clamp<nanoseconds>(left, milliseconds(1), seconds(1));
}

nanoseconds time_left(const Deadline& d) {
  if (!d.at) return seconds(1);
  return time_left_at(d, base::MonoClock::now());
}

}  // namespace lk::wire
