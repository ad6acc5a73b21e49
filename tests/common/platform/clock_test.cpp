/*
 * Checks that LocalTimeText renders a time with its fraction, UTC offset and zone name under
 * several TZ settings, and that the process-wide RealClock ends waits on a signal or a deadline,
 * sleeps at least as asked and clamps After at the far end.
 */
#include "common/platform/clock.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "common/sync/signal.h"
#include "support/http_server.h"

namespace corvantis::platform {
namespace {

using namespace std::chrono;

TEST(LocalTimeText, FractionOffsetAndZone) {
  // 2026-12-15 06:40:43 UTC
  const sys_seconds base{seconds(1797316843)};
  const struct {
    const char* tz;
    nanoseconds fraction;
    const char* text;
  } cases[] = {
      {"UTC0", nanoseconds(0), "2026-12-15 06:40:43 +0000 UTC"},
      {"UTC0", nanoseconds(500000000), "2026-12-15 06:40:43.5 +0000 UTC"},
      {"UTC0", nanoseconds(1), "2026-12-15 06:40:43.000000001 +0000 UTC"},
      {"IST-5:30", nanoseconds(120000), "2026-12-15 12:10:43.00012 +0530 IST"},
      {"EST5", nanoseconds(0), "2026-12-15 01:40:43 -0500 EST"},
      {"XYZ+3:45", nanoseconds(0), "2026-12-15 02:55:43 -0345 XYZ"},
  };
  // POSIX TZ signs are inverted: "IST-5:30" is UTC+5:30, so 06:40:43 shows as 12:10:43 +0530;
  // fractions drop trailing zeros, 120000 ns giving .00012.
  for (const auto& c : cases) {
    testsupport::ScopedEnv tz("TZ", c.tz);
    tzset();
    EXPECT_EQ(LocalTimeText(system_clock::time_point(
                  duration_cast<system_clock::duration>(base.time_since_epoch() + c.fraction))),
              c.text)
        << c.tz;
  }
  // Reloads the zone after the last case's TZ setting has gone out of scope.
  tzset();
}

TEST(RealClock, WaitsEndOnTheSignalOrAtTheDeadline) {
  Clock& clock = *RealClock();
  EXPECT_EQ(RealClock().get(), &clock) << "one process-wide clock";
  sync::Signal s;
  const auto start = steady_clock::now();
  EXPECT_FALSE(clock.WaitFor(s, 20ms));
  EXPECT_GE(steady_clock::now() - start, 20ms);
  s.Raise();
  EXPECT_TRUE(clock.WaitFor(s, 1h));
  // A raised signal returns true even with a deadline already past.
  EXPECT_TRUE(clock.WaitUntil(s, steady_clock::time_point::min()));
  const auto slept = steady_clock::now();
  clock.Sleep(10ms);
  EXPECT_GE(steady_clock::now() - slept, 10ms);
}

TEST(RealClock, AfterHoldsAtTheFarEnd) {
  Clock& clock = *RealClock();
  const auto now = clock.SteadyNow();
  EXPECT_GE(clock.After(1s), now + 1s);
  // A duration too large to add saturates at the maximum time point instead of overflowing.
  EXPECT_EQ(clock.After(nanoseconds::max()), steady_clock::time_point::max());
}

}  // namespace
}  // namespace corvantis::platform
