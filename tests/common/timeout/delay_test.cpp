/*
 * Checks Delay(base, tries, splay, max), a back-off delay. The tests expect it to return w =
 * min(base << tries, max), spread uniformly over [w - r/2, w + r/2) with r = splay * w. The
 * fixture seeds the random source before each test and calls testing::Restore afterwards, so a
 * source swapped in by testing::ReplaceSource does not carry over into later tests. The last two
 * tests check that Seed and SeedFromClock make the draws repeatable.
 */
#include "common/timeout/delay.h"

#include <gtest/gtest.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <ctime>

#include "common/timeout/random.h"

namespace corvantis::timeout {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

class DelayTest : public ::testing::Test {
 protected:
  void SetUp() override { Seed(1234); }
  void TearDown() override { testing::Restore(); }
};

TEST_F(DelayTest, SpreadStaysInRangeAndAveragesTheBase) {
  struct Policy {
    nanoseconds base, max;
    double splay;
  } policies[] = {{1s, 60s, 0.25}, {100ms, 5s, 0.25}, {30s, 60s, 0.5}};
  for (const auto& p : policies) {
    for (int tries = 0; tries <= 12; ++tries) {
      SCOPED_TRACE(::testing::Message() << p.base.count() << "ns tries " << tries);
      // For example, base 1s with tries 5 gives 32s; with tries 6 the 64s is capped at max, 60s.
      const int64_t w = std::min(p.base.count() << tries, p.max.count());
      // Base 1s, tries 2 and splay 0.25 give w = 4s and r = 1s, so every draw must fall in [3.5s,
      // 4.5s).
      const auto r = static_cast<int64_t>(p.splay * static_cast<double>(w));
      double sum = 0;
      for (int i = 0; i < 10'000; ++i) {
        const int64_t d = Delay(p.base, tries, p.splay, p.max).count();
        ASSERT_GE(d, w - r / 2);
        ASSERT_LT(d, w + r / 2);
        sum += static_cast<double>(d);
      }
      // Over 10,000 draws, the mean must lie within 1% of w, so the spread is centred on w.
      EXPECT_NEAR(sum / 10'000, static_cast<double>(w), 0.01 * static_cast<double>(w));
    }
  }
}

TEST_F(DelayTest, ExactBoundsWithAReplacedSource) {
  // w = 4s, r = 1s: the lowest draw gives w - r/2, the highest w + r/2 - 1ns.
  testing::ReplaceSource([](int64_t) { return int64_t{0}; });
  EXPECT_EQ(Delay(1s, 2, 0.25, 60s), 3500ms);
  testing::ReplaceSource([](int64_t n) { return n - 1; });
  EXPECT_EQ(Delay(1s, 2, 0.25, 60s), 4500ms - 1ns);
}

TEST_F(DelayTest, NegativeTriesCountAsZero) {
  testing::ReplaceSource([](int64_t n) { return n / 3; });
  EXPECT_EQ(Delay(1s, -1, 0.25, 60s), Delay(1s, 0, 0.25, 60s));
  // INT_MIN must also count as zero tries rather than turning into some other shift.
  EXPECT_EQ(Delay(1s, INT_MIN, 0.25, 60s), Delay(1s, 0, 0.25, 60s));
  // With the same seed, the draw for -1 tries must equal the draw for 0 tries, so negative tries
  // take the same path through the random source.
  Seed(99);
  const auto minusOne = Delay(1s, -1, 0.25, 60s);
  Seed(99);
  EXPECT_EQ(minusOne, Delay(1s, 0, 0.25, 60s));
}

TEST_F(DelayTest, HugeTriesGiveTheCeilingWithSpread) {
  // 64 and more would overflow a plain shift; the result must still be the 60s ceiling, with 0.25
  // * 60s = 15s of spread, so it can fall by up to 7.5s on either side.
  for (int tries : {64, 1100, INT_MAX}) {
    SCOPED_TRACE(tries);
    bool belowMax = false;
    for (int i = 0; i < 1000; ++i) {
      const auto d = Delay(1s, tries, 0.25, 60s);
      ASSERT_GE(d, 60s - 7500ms);
      ASSERT_LT(d, 60s + 7500ms);
      // At least one draw below 60s shows that the spread is applied after the cap, not lost to
      // it.
      belowMax = belowMax || d < 60s;
    }
    EXPECT_TRUE(belowMax) << "no spread";
  }
}

TEST_F(DelayTest, ZeroSplayIsExactAndDrawsNothing) {
  // A splay of zero must not draw at all; this source fails the test if it is ever called.
  testing::ReplaceSource([](int64_t) -> int64_t {
    ADD_FAILURE() << "drew a random number";
    return 0;
  });
  struct Case {
    nanoseconds base;
    int tries;
    nanoseconds max, want;
  } cases[] = {{1s, 0, 60s, 1s},      {1s, 5, 60s, 32s}, {1s, 6, 60s, 60s},
               {100ms, 3, 5s, 800ms}, {3ns, 1, 1s, 6ns}, {1s, 3000, 60s, 60s}};
  for (const auto& c : cases) EXPECT_EQ(Delay(c.base, c.tries, 0, c.max), c.want) << c.tries;
}

TEST(RandomTest, SeedFixesTheSequence) {
  Seed(42);
  const int64_t a = RandInt63n(1'000'000'000), b = RandInt63n(1'000'000'000);
  Seed(42);
  // Reseeding with 42 must repeat the same two draws in the same order.
  EXPECT_EQ(RandInt63n(1'000'000'000), a);
  EXPECT_EQ(RandInt63n(1'000'000'000), b);
}

TEST(RandomTest, SeedFromClockUsesWholeSeconds) {
  // The whole seconds of the clock SeedFromClock reads. time() would not do: it reads a coarser copy of
  // that clock, which turns to the next second a few milliseconds later.
  const auto wholeSeconds = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  for (;;) {
    const int64_t before = wholeSeconds();
    SeedFromClock();
    const int64_t fromClock = RandInt63n(INT64_MAX);
    // If the seconds changed during the measurement, SeedFromClock may have read either second, so
    // the whole measurement is taken again.
    if (wholeSeconds() != before) continue;  // a second boundary passed: measure again
    Seed(static_cast<uint64_t>(before));
    EXPECT_EQ(fromClock, RandInt63n(INT64_MAX));
    return;
  }
}

}  // namespace
}  // namespace corvantis::timeout
