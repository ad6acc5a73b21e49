/*
 * Checks the Time value type and the free functions Format and Parse: RFC 3339 text round trips
 * between Time::Zero (0001-01-01T00:00:00Z) and Time::Max (9999-12-31T23:59:59.999999999Z), the
 * reason Parse gives when it refuses, and clamping at both ends. FromUnix normalises any seconds
 * and nanoseconds pair. Add and Sub clamp at Zero, at Max and at the limits of
 * std::chrono::nanoseconds. FromTimePoint and ToTimePoint convert to and from system_clock,
 * clamping to its min and max. Expected values come from the constants below rather than from the
 * code under test.
 */
#include "common/datetime/datetime.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace corvantis::datetime {
namespace {

using namespace std::chrono_literals;

// Seconds since 1970 of some instants, worked out independently of the code under test.
constexpr int64_t kYear1 = -62'135'596'800;       // 0001-01-01T00:00:00Z
constexpr int64_t kYear1677 = -9'246'096'000;     // 1677-01-01T00:00:00Z
constexpr int64_t kYear1700 = -8'520'336'000;     // 1700-01-01T00:00:00Z
constexpr int64_t kYear2263 = 9'246'182'400;      // 2263-01-01T00:00:00Z
constexpr int64_t kYear3000 = 32'503'680'000;     // 3000-01-01T00:00:00Z
constexpr int64_t kLastSecond = 253'402'300'799;  // 9999-12-31T23:59:59Z

// Each case is checked both ways: FromUnix keeps the pair as given, Format writes the text, and
// Parse reads it back to an equal Time. The fraction is written without trailing zeros, so 120'000
// ns shows as .00012 and 500'000'000 ns as .5.
TEST(DateTimeTest, FormatAndParseRoundTripOverTheWholeRange) {
  struct Case {
    int64_t seconds;
    int64_t nanos;
    std::string text;
  };
  const std::vector<Case> cases = {
      {kYear1, 0, "0001-01-01T00:00:00Z"},
      {kYear1, 1, "0001-01-01T00:00:00.000000001Z"},
      {kYear1677, 500'000'000, "1677-01-01T00:00:00.5Z"},
      {kYear1700, 0, "1700-01-01T00:00:00Z"},
      {-1, 250'000'000, "1969-12-31T23:59:59.25Z"},
      {0, 0, "1970-01-01T00:00:00Z"},
      {1'772'366'400, 0, "2026-03-01T12:00:00Z"},
      {1'772'366'400, 120'000, "2026-03-01T12:00:00.00012Z"},
      {kYear2263, 123'456'789, "2263-01-01T00:00:00.123456789Z"},
      {kYear3000, 0, "3000-01-01T00:00:00Z"},
      {kLastSecond, 999'999'999, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    const Time t = Time::FromUnix(c.seconds, c.nanos);
    EXPECT_EQ(t.UnixSeconds(), c.seconds) << c.text;
    EXPECT_EQ(t.Nanos(), c.nanos) << c.text;
    EXPECT_EQ(Format(t), c.text);
    auto back = Parse(c.text);
    // This is ASSERT rather than EXPECT because *back below is only valid on success, and the
    // error's text explains a refusal.
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, t) << c.text;
  }
}

// The default Time is the year-one instant, not the Unix epoch, so FromUnix(0, 0) is not zero.
// Ordering compares seconds first and then nanoseconds, so 5.999999999 is less than 6.0.
TEST(DateTimeTest, ZeroIsYearOne) {
  EXPECT_EQ(Format(Time()), "0001-01-01T00:00:00Z");
  EXPECT_EQ(Time(), Time::Zero());
  EXPECT_TRUE(Time().IsZero());
  EXPECT_FALSE(Time::FromUnix(0, 0).IsZero());
  EXPECT_EQ(Format(Time::Max()), "9999-12-31T23:59:59.999999999Z");
  EXPECT_LT(Time(), Time::FromUnix(kYear1, 1));
  EXPECT_LT(Time::FromUnix(5, 999'999'999), Time::FromUnix(6, 0));
}

// An offset is subtracted to reach UTC: 14:00 at +02:00 and 06:30 at -05:30 are both 12:00Z.
// Lower-case t and z are accepted; hour 24 and second 60 are not. A refusal's text is "parsing
// time " plus the quoted input, a colon and the reason.
TEST(DateTimeTest, Parse) {
  struct Case {
    std::string text;
    std::optional<Time> want;
    std::string reason;  // the error's reason when refused
  };
  const Time noon = Time::FromUnix(1'772'366'400, 0);  // 2026-03-01T12:00:00Z
  // The year range applies to the resulting instant. At -23:59, 0000-12-31T23:50:59.997696 becomes
  // 0001-01-01T23:49:59.997696, which is kYear1 + 85'799 s. At -00:01, 23:58:59 stays in year 0000
  // and is refused, while 23:59:59 becomes 0001-01-01T00:00:59. When an offset pushes a valid
  // local time past either end, the reason is just "out of range".
  const std::vector<Case> cases = {
      {"2026-03-01T14:00:00+02:00", noon, ""},
      {"2026-03-01T06:30:00-05:30", noon, ""},
      {"2026-03-01t12:00:00.123z", Time::FromUnix(1'772'366'400, 123'000'000), ""},
      {"2024-02-29T00:00:00Z", Time::FromUnix(1'709'164'800, 0), ""},
      {"0001-01-01T01:00:00+01:00", Time(), ""},
      {"9999-12-31T22:59:59-01:00", Time::FromUnix(kLastSecond, 0), ""},
      {"2023-02-29T00:00:00Z", std::nullopt, "day out of range"},
      {"2026-13-01T00:00:00Z", std::nullopt, "day out of range"},
      {"0000-01-01T00:00:00Z", std::nullopt, "year out of range"},
      // The range holds for the instant: a year 0000 that the offset carries into 0001 is read.
      {"0000-12-31T23:50:59.997696-23:59", Time::FromUnix(kYear1 + 85'799, 997'696'000), ""},
      {"0000-12-31T23:58:59-00:01", std::nullopt, "year out of range"},
      {"0000-12-31T23:59:59-00:01", Time::FromUnix(kYear1 + 59, 0), ""},
      {"2026-03-01T24:00:00Z", std::nullopt, "time of day out of range"},
      {"2016-12-31T23:59:60Z", std::nullopt, "time of day out of range"},
      {"2026-03-01T12:00:00+24:00", std::nullopt, "time zone offset out of range"},
      {"2026-03-01T12:00:00+01:60", std::nullopt, "time zone offset out of range"},
      {"0001-01-01T00:00:00+00:01", std::nullopt, "out of range"},
      {"9999-12-31T23:59:59-00:01", std::nullopt, "out of range"},
      {"2026-03-01T12:00:00", std::nullopt, "missing time zone offset"},
      {"2026-03-01T12:00:00+0200", std::nullopt, "missing time zone offset"},
      {"2026-03-01 12:00:00Z", std::nullopt, "not an RFC 3339 date-time"},
      {"2026-03-01", std::nullopt, "not an RFC 3339 date-time"},
      {"", std::nullopt, "not an RFC 3339 date-time"},
      {"2026-03-01T12:00:00.Z", std::nullopt, "bad fraction of a second"},
      {"2026-03-01T12:00:00.1234567891Z", std::nullopt, "bad fraction of a second"},
      {"2026-03-01T12:00:00Z ", std::nullopt, "extra text after the date-time"},
  };
  for (const Case& c : cases) {
    auto got = Parse(c.text);
    // This stops on a success mismatch, since the branch below reads the value or the error that
    // the case assumes.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_EQ(got.error().text(), "parsing time \"" + c.text + "\": " + c.reason);
    }
  }
}

// Nanoseconds outside 0..999'999'999 carry into the seconds: (10, -1) becomes 9.999999999 and (10,
// 2'500'000'000) becomes 12.5. Anything before year one clamps to Zero and anything after the last
// second clamps to Max, including the extreme int64_t pairs whose sum would overflow.
TEST(DateTimeTest, FromUnixCarriesNanosAndSaturates) {
  struct Case {
    int64_t seconds;
    int64_t nanos;
    Time want;
  };
  const std::vector<Case> cases = {
      {10, -1, Time::FromUnix(9, 999'999'999)},
      {10, 2'500'000'000, Time::FromUnix(12, 500'000'000)},
      {kYear1 - 1, 0, Time::Zero()},
      {kYear1, -1, Time::Zero()},
      {kLastSecond + 1, 0, Time::Max()},
      {std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(), Time::Max()},
      {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::min(), Time::Zero()},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Time::FromUnix(c.seconds, c.nanos), c.want) << c.seconds << " " << c.nanos;
}

// Add carries like FromUnix: 1500ms from the epoch is 1 s + 500'000'000 ns, and -1ns is -1 s +
// 999'999'999 ns. Going past Max or below Zero stays there.
TEST(DateTimeTest, ArithmeticSaturates) {
  const Time epoch = Time::FromUnix(0, 0);
  EXPECT_EQ(epoch.Add(1500ms), Time::FromUnix(1, 500'000'000));
  EXPECT_EQ(epoch.Add(-1ns), Time::FromUnix(-1, 999'999'999));
  EXPECT_EQ(Time::Max().Add(1ns), Time::Max());
  EXPECT_EQ(Time().Add(-1ns), Time());
  // nanoseconds::min() is -9'223'372'036'854'775'808 ns, which is -9'223'372'037 s + 145'224'192
  // ns once the nanoseconds are kept non-negative.
  EXPECT_EQ(epoch.Add(std::chrono::nanoseconds::min()), Time::FromUnix(-9'223'372'037, 145'224'192));
  EXPECT_EQ(epoch.Add(std::chrono::nanoseconds::max()), Time::FromUnix(9'223'372'036, 854'775'807));
  // Sub borrows across a second: 1.000000000 - 0.999999999 is 1 ns.
  EXPECT_EQ(Time::FromUnix(1, 0).Sub(Time::FromUnix(0, 999'999'999)), 1ns);
  EXPECT_EQ(Time::FromUnix(kYear1700, 0).Sub(epoch), std::chrono::seconds(kYear1700));
  // Beyond about 292 years either way the difference does not fit in 64-bit nanoseconds.
  EXPECT_EQ(Time::Max().Sub(Time()), std::chrono::nanoseconds::max());
  EXPECT_EQ(Time().Sub(Time::Max()), std::chrono::nanoseconds::min());
  // More than about 292 years separate 1700 from any clock reading after 1992, so this difference
  // clamps to the maximum.
  EXPECT_EQ(Time::Now().Sub(Time::FromUnix(kYear1700, 0)), std::chrono::nanoseconds::max());
}

// The difference is exact wherever it fits in 64-bit nanoseconds, also within a second of either end,
// where the whole seconds alone would not fit.
TEST(DateTimeTest, SubIsExactUpToTheLimits) {
  using ns = std::chrono::nanoseconds;
  const Time epoch = Time::FromUnix(0, 0);
  const struct {
    const char* name;
    Time a, b;
    ns want;
  } cases[] = {
      {"the largest difference", epoch.Add(ns::max()), epoch, ns::max()},
      {"the smallest difference", epoch.Add(ns::min()), epoch, ns::min()},
      {"the largest, from whole seconds past the limit", Time::FromUnix(9'223'372'037, 0),
       Time::FromUnix(0, 145'224'193), ns::max()},
      {"half a second below the limit", Time::FromUnix(9'223'372'037, 0), Time::FromUnix(0, 500'000'000),
       ns(9'223'372'036'500'000'000)},
      {"the smallest, from whole seconds past the limit", Time::FromUnix(0, 145'224'192),
       Time::FromUnix(9'223'372'037, 0), ns::min()},
      {"half a second above the smallest", Time::FromUnix(0, 500'000'000), Time::FromUnix(9'223'372'037, 0),
       ns(-9'223'372'036'500'000'000)},
      {"one past the largest saturates", Time::FromUnix(9'223'372'037, 0), Time::FromUnix(0, 145'224'192),
       ns::max()},
      {"one past the smallest saturates", Time::FromUnix(0, 145'224'191), Time::FromUnix(9'223'372'037, 0),
       ns::min()},
  };
  // For example, 9'223'372'037 s minus 0.145224193 s is 9'223'372'036.854775807 s, exactly
  // nanoseconds::max(). Lowering b by one more nanosecond would overflow, so Sub clamps instead.
  // The whole-second difference of these rows alone exceeds the limit, so the fractions must be
  // combined before clamping.
  for (const auto& c : cases) EXPECT_EQ(c.a.Sub(c.b), c.want) << c.name;
}

// A nanosecond-exact reading converts both ways without loss. Zero, which lies before the clock's
// range, maps to time_point::min(), and year 3000 is expected to map to time_point::max().
TEST(DateTimeTest, ClockConversions) {
  using Clock = std::chrono::system_clock;
  const Clock::time_point reading = Clock::time_point(1'772'366'400'123'456'789ns);
  EXPECT_EQ(Time::FromTimePoint(reading), Time::FromUnix(1'772'366'400, 123'456'789));
  EXPECT_EQ(Time::FromTimePoint(reading).ToTimePoint(), reading);
  EXPECT_EQ(Time::FromTimePoint(Clock::time_point::min()).ToTimePoint(), Clock::time_point::min());
  EXPECT_EQ(Time().ToTimePoint(), Clock::time_point::min());
  EXPECT_EQ(Time::FromUnix(kYear3000, 0).ToTimePoint(), Clock::time_point::max());
  // Now must lie between two system_clock readings taken around it, in that order.
  const Time before = Time::FromTimePoint(Clock::now());
  const Time now = Time::Now();
  EXPECT_LE(before, now);
  EXPECT_LE(now, Time::FromTimePoint(Clock::now()));
}

}  // namespace
}  // namespace corvantis::datetime
