/*
 * Converts between SystemTime, which counts 100 ns intervals from the start of 1601, and ISO-style
 * timestamps, and does clock arithmetic that stops at the limit instead of overflowing. Both
 * directions go through seconds relative to 1970 and the civil-date helpers, with kUnixEpoch
 * shifting between the two origins. Writing keeps milliseconds; parsing keeps 100 ns.
 */
#include "lk/base/time.hpp"

#include <limits>

#include "lk/base/civil.hpp"

namespace lk::base {
namespace {

constexpr std::int64_t kPerSecond = 10'000'000;
constexpr std::uint64_t kUnixEpoch = SystemTime::kUnixEpoch;

using Civil = CivilDate;

// Pads with zeros and drops digits beyond the width: 7 at width 2 gives "07". The width must not
// exceed the 20-byte buffer.
void put_digits(std::string& out, std::uint64_t v, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

}  // namespace

// Negative seconds reach back to 1601; an earlier instant has no unsigned count.
SystemTime SystemTime::from_unix_seconds(std::int64_t seconds) {
  return SystemTime{static_cast<std::uint64_t>(seconds * kPerSecond + static_cast<std::int64_t>(kUnixEpoch))};
}

std::string format_timestamp(SystemTime t) {
  // Past year 9999 there is no four-digit year; such instants are written as the last one.
  static const std::uint64_t kMax =
      static_cast<std::uint64_t>((days_from_civil(10000, 1, 1) * 86400) * kPerSecond) + kUnixEpoch - 1;
  std::uint64_t v = t.intervals > kMax ? kMax : t.intervals;
  std::int64_t dist = static_cast<std::int64_t>(v) - static_cast<std::int64_t>(kUnixEpoch);
  std::int64_t secs = dist / kPerSecond;
  std::int64_t rem = dist % kPerSecond;
  // Division truncates toward zero, so instants before 1970 need a borrow here and again for the
  // days. One interval before 1970 gives rem 9999999 and secs -1, then sod 86399 and days -1:
  // 1969-12-31T23:59:59.999Z.
  if (rem < 0) {
    rem += kPerSecond;
    --secs;
  }
  std::int64_t days = secs / 86400;
  std::int64_t sod = secs % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  Civil c = civil_from_days(days);
  std::string out;
  out.reserve(24);
  put_digits(out, static_cast<std::uint64_t>(c.year), 4);
  out += '-';
  put_digits(out, c.month, 2);
  out += '-';
  put_digits(out, c.day, 2);
  out += 'T';
  put_digits(out, static_cast<std::uint64_t>(sod / 3600), 2);
  out += ':';
  put_digits(out, static_cast<std::uint64_t>(sod / 60 % 60), 2);
  out += ':';
  put_digits(out, static_cast<std::uint64_t>(sod % 60), 2);
  out += '.';
  put_digits(out, static_cast<std::uint64_t>(rem / 10000), 3);
  out += 'Z';
  return out;
}

std::optional<SystemTime> parse_timestamp(std::string_view s) {
  std::size_t i = 0;
  // Reads exactly n digits and moves i only on success.
  auto digits = [&](int n) -> std::optional<unsigned> {
    if (i + static_cast<std::size_t>(n) > s.size()) return std::nullopt;
    unsigned v = 0;
    for (int k = 0; k < n; ++k) {
      char c = s[i + static_cast<std::size_t>(k)];
      if (c < '0' || c > '9') return std::nullopt;
      v = v * 10 + static_cast<unsigned>(c - '0');
    }
    i += static_cast<std::size_t>(n);
    return v;
  };
  auto expect = [&](char c) {
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  };
  auto year = digits(4);
  if (!year || !expect('-')) return std::nullopt;
  auto month = digits(2);
  if (!month || !expect('-')) return std::nullopt;
  auto day = digits(2);
  if (!day || i >= s.size()) return std::nullopt;
  ++i;  // any separator byte
  auto hour = digits(2);
  if (!hour || !expect(':')) return std::nullopt;
  auto minute = digits(2);
  if (!minute || !expect(':')) return std::nullopt;
  auto second = digits(2);
  if (!second) return std::nullopt;
  std::uint32_t nanos = 0;
  if (expect('.')) {
    int n = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, and shorter fractions are scaled up below:
      // ".5" becomes 500000000.
      if (n < 9) nanos = nanos * 10 + static_cast<std::uint32_t>(s[i] - '0');
      ++n;
      ++i;
    }
    if (n == 0) return std::nullopt;
    for (int k = n; k < 9; ++k) nanos *= 10;
  }
  std::int64_t offset = 0;  // seconds east of UTC
  if (expect('Z') || expect('z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    auto oh = digits(2);
    if (!oh || *oh > 23 || !expect(':')) return std::nullopt;
    auto om = digits(2);
    if (!om || *om > 59) return std::nullopt;
    offset = sign * static_cast<std::int64_t>(*oh * 3600 + *om * 60);
  } else {
    return std::nullopt;
  }
  // Nothing may follow the zone, not even a space.
  if (i != s.size()) return std::nullopt;
  // The month is checked before days_in_month is asked about it, and the whole date before
  // days_from_civil uses it.
  if (*month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month)) return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 60) return std::nullopt;
  std::int64_t days = days_from_civil(*year, *month, *day);
  std::int64_t local = days * 86400 + *hour * 3600 + *minute * 60;
  bool leap = *second == 60;
  // Local time east of UTC is ahead, so the offset is subtracted: 12:00 at +02:00 is 10:00 UTC. A
  // leap second is first placed on second 59.
  std::int64_t utc = local + (leap ? 59 : *second) - offset;
  if (leap) {
    // Only 23:59:60 UTC on the last day of a month is a leap second.
    std::int64_t d = utc >= 0 ? utc / 86400 : (utc - 86399) / 86400;
    // d is rounded down, so sod stays within 0 to 86399 before 1970 too: utc -1 gives d -1 and sod
    // 86399.
    std::int64_t sod = utc - d * 86400;
    Civil c = civil_from_days(d);
    if (sod != 86399 || c.day != days_in_month(c.year, c.month)) return std::nullopt;
    // There is no count for second 60, so it becomes the last interval of second 59, whatever
    // fraction was given.
    nanos = 999'999'999;
  }
  // Four-digit years keep this far inside 64 bits; checked all the same, since a text from a
  // journal or a device must never end the process.
  std::int64_t units = 0;
  if (__builtin_mul_overflow(utc, kPerSecond, &units) ||
      __builtin_add_overflow(units, static_cast<std::int64_t>(nanos / 100 + kUnixEpoch), &units))
    return std::nullopt;
  if (units < 0) return std::nullopt;  // before 1601
  return SystemTime{static_cast<std::uint64_t>(units)};
}

Instant saturating_add(Instant base, std::chrono::nanoseconds d) {
  // A zero or negative duration leaves base unchanged; time is never moved back.
  if (d.count() <= 0) return base;
  auto room = Instant::max() - base;
  if (d >= room) return Instant::max();
  return base + d;
}

std::chrono::nanoseconds saturating_millis(std::uint64_t ms) {
  constexpr std::uint64_t kMaxMs = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000);
  // Compared in milliseconds, before conversion: from 9223372036854 ms on, the result is the
  // maximum, and below that the nanoseconds fit in 64 bits.
  if (ms >= kMaxMs) return std::chrono::nanoseconds::max();
  return std::chrono::milliseconds(static_cast<std::int64_t>(ms));
}

}  // namespace lk::base
