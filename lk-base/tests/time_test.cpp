/*
 * Checks the conversion between SystemTime and timestamp text in both directions, then the
 * arithmetic that adds durations to a monotonic instant. A SystemTime counts 100-nanosecond
 * intervals from the start of 1601, so 10'000'000 make a second and 10'000 a millisecond. Writing
 * drops what is below a millisecond, whereas parsing keeps all seven digits the count can hold.
 */
#include <gtest/gtest.h>

#include "lk/base/time.hpp"

namespace lk::base {
namespace {

constexpr std::uint64_t kEpoch = SystemTime::kUnixEpoch;

TEST(Timestamp, WritesExactlyTwentyFourCharactersCutToMilliseconds) {
  // Digits past the millisecond are cut, not rounded: one interval before the Unix epoch still
  // reads .999 of the previous second, and a remainder of 1'234'567 reads .123.
  struct Case {
    std::uint64_t intervals;
    const char* text;
  } cases[] = {
      {0, "1601-01-01T00:00:00.000Z"},
      {kEpoch, "1970-01-01T00:00:00.000Z"},
      {kEpoch - 1, "1969-12-31T23:59:59.999Z"},
      {kEpoch + 9'999'999, "1970-01-01T00:00:00.999Z"},
      {kEpoch + 10'000'000, "1970-01-01T00:00:01.000Z"},
      {kEpoch + 951'825'600ULL * 10'000'000 + 1'234'567, "2000-02-29T12:00:00.123Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_timestamp(SystemTime{c.intervals}), c.text);
}

TEST(Timestamp, ParsesRfc3339AndRefusesEverythingElse) {
  auto at = [](const char* s) { return parse_timestamp(s); };
  auto base = at("2024-01-01T08:00:00Z");
  ASSERT_TRUE(base);
  // The offset is subtracted to reach UTC: 10:00 at +02:00 is 08:00Z.
  EXPECT_EQ(at("2024-01-01T10:00:00+02:00"), base);
  EXPECT_EQ(at("2024-01-01 08:00:00z"), base);
  EXPECT_EQ(at("2024-01-01T08:00:00-00:00"), base);
  // Of the twelve fraction digits the first seven count, giving 1'234'567 intervals; the rest are
  // dropped.
  EXPECT_EQ(at("2024-01-01T08:00:00.123456789123Z")->intervals, base->intervals + 1'234'567);
  EXPECT_TRUE(at("2024-02-29T12:00:00Z"));
  // Each string breaks one rule, among them a day that the year lacks, a dot without digits,
  // missing seconds or zone, a trailing space, and an hour or offset of 24.
  for (const char* bad : {"2023-02-29T12:00:00Z", "2024-01-01T08:00:00.Z", "2024-01-01T08:00Z",
                          "2024-01-01T08:00:00", "2024-01-01T08:00:00Z ", "2024-01-01T24:00:00Z",
                          "2024-13-01T00:00:00Z", "2024-01-01T08:00:00+24:00", "2024-1-01T08:00:00Z", ""})
    EXPECT_FALSE(at(bad)) << bad;
}

TEST(Timestamp, LeapSecondOnlyAtTheEndOfAMonthInUtc) {
  auto leap = parse_timestamp("2016-12-31T23:59:60Z");
  ASSERT_TRUE(leap);
  // Second 60 has no place of its own in the count, so it maps to the last interval of second 59
  // and stays below the next minute.
  EXPECT_EQ(leap->intervals, parse_timestamp("2016-12-31T23:59:59Z")->intervals + 9'999'999);
  // The month-end check applies after conversion to UTC, where this local time is 23:59:60 on 31
  // December.
  EXPECT_TRUE(parse_timestamp("2017-01-01T00:59:60+01:00"));
  EXPECT_FALSE(parse_timestamp("2016-12-31T12:00:60Z"));
  EXPECT_FALSE(parse_timestamp("2016-12-30T23:59:60Z"));
}

TEST(Timestamp, InstantsAFileTimeCannotHoldGiveNone) {
  EXPECT_EQ(parse_timestamp("1601-01-01T00:00:00Z")->intervals, 0u);
  EXPECT_EQ(parse_timestamp("1601-01-01T00:00:00.0000001Z")->intervals, 1u);
  // One minute ahead of UTC puts this instant a minute before zero, which an unsigned count cannot
  // hold.
  EXPECT_FALSE(parse_timestamp("1601-01-01T00:00:00+00:01"));
  EXPECT_FALSE(parse_timestamp("1600-12-31T23:59:59.9999999Z"));
  EXPECT_FALSE(parse_timestamp("0000-01-01T00:00:00+23:59"));
  // The offset carries this instant into year 10000 in UTC. It is still accepted, because the
  // limit is on the written year and not on the result.
  auto last = parse_timestamp("9999-12-31T23:59:59.9999999-23:59");
  ASSERT_TRUE(last);
  EXPECT_GT(last->intervals, parse_timestamp("9999-12-31T23:59:59Z")->intervals);
}

TEST(Timestamp, ReadingAWrittenTimestampGivesTheInstantCutToTheMillisecond) {
  SystemTime t{kEpoch + 17'000'000'000'000'000ULL + 1'234'567};
  auto back = parse_timestamp(format_timestamp(t));
  ASSERT_TRUE(back);
  // Removes the part below a millisecond: 1'234'567 loses its last 4'567 intervals.
  EXPECT_EQ(back->intervals, t.intervals - t.intervals % 10'000);
}

TEST(Duration, SaturatesInsteadOfOverflowing) {
  auto now = MonoClock::now();
  // A plain addition would overflow and could land in the past; the sum must stop at the latest
  // instant instead.
  EXPECT_EQ(saturating_add(now, saturating_millis(UINT64_MAX)), Instant::max());
  EXPECT_EQ(saturating_add(now, saturating_millis(5)), now + std::chrono::milliseconds(5));
}

}  // namespace
}  // namespace lk::base
