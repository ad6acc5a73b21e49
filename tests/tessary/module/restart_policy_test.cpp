// The restart back-off of a module on its own: series of runs, each judged by when the program started
// and when it last spoke, against the delay, the count of quick restarts and the warning.
#include "tessary/module/restart_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace corvantis::tessary::module {
namespace {

using namespace std::chrono_literals;
using Clock = RestartPolicy::Clock;

// One run of the program: how long after its start it last spoke (never when absent), or a start that
// failed before anything ran.
struct Life {
  std::optional<std::chrono::milliseconds> spokeAfter;
  bool startFailed = false;
};
constexpr Life kSilent{};
constexpr Life kFailed{.spokeAfter = std::nullopt, .startFailed = true};
constexpr Life Spoke(std::chrono::milliseconds after) { return Life{.spokeAfter = after}; }

struct Want {
  std::chrono::milliseconds delay;
  int quickInRow;
  bool warn;
};

TEST(RestartPolicyTest, QuickRunsBackOffAndOnlyAStableRunStartsAgain) {
  const RestartPolicyOptions options{
      .Base = 100ms, .Splay = 0, .Max = 1s, .StablePeriod = 10s, .WarnFrom = 3};
  struct Case {
    std::string name;
    std::vector<Life> runs;
    std::vector<Want> want;
  } cases[] = {
      {"dies silently, again and again",
       {kSilent, kSilent, kSilent, kSilent, kSilent, kSilent},
       {{100ms, 1, false},
        {200ms, 2, false},
        {400ms, 3, true},
        {800ms, 4, true},
        {1s, 5, true},
        {1s, 6, true}}},
      // One message no longer resets the back-off: speaking and dying at once is a quick run.
      {"speaks once, then dies",
       {Spoke(0ms), Spoke(5ms), Spoke(1ms), Spoke(0ms)},
       {{100ms, 1, false}, {200ms, 2, false}, {400ms, 3, true}, {800ms, 4, true}}},
      {"talks for the stable period each time",
       {Spoke(10s), Spoke(12s), Spoke(1h)},
       {{100ms, 0, false}, {100ms, 0, false}, {100ms, 0, false}}},
      {"just short of the stable period",
       {Spoke(9999ms), Spoke(9999ms), Spoke(9999ms)},
       {{100ms, 1, false}, {200ms, 2, false}, {400ms, 3, true}}},
      {"a stable run ends a series, the next quick one starts it afresh",
       {kSilent, kSilent, kSilent, Spoke(10s), Spoke(1ms), kSilent, kSilent},
       {{100ms, 1, false},
        {200ms, 2, false},
        {400ms, 3, true},
        {100ms, 0, false},
        {100ms, 1, false},
        {200ms, 2, false},
        {400ms, 3, true}}},
      {"failed starts count as quick restarts",
       {kFailed, kFailed, kSilent, Spoke(20s), kFailed},
       {{100ms, 1, false}, {200ms, 2, false}, {400ms, 3, true}, {100ms, 0, false}, {100ms, 1, false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(c.runs.size(), c.want.size());
    RestartPolicy policy(options);
    Clock::time_point start = Clock::time_point() + 1h;
    for (size_t i = 0; i < c.runs.size(); ++i) {
      SCOPED_TRACE(i);
      const Life& run = c.runs[i];
      std::optional<Clock::time_point> spoke;
      if (run.spokeAfter) spoke = start + *run.spokeAfter;
      const RestartDecision got = run.startFailed ? policy.StartFailed() : policy.ChildEnded(start, spoke);
      EXPECT_EQ(got.Delay, c.want[i].delay);
      EXPECT_EQ(got.QuickInRow, c.want[i].quickInRow);
      EXPECT_EQ(got.Warn, c.want[i].warn);
      start += 1h;
    }
  }
}

TEST(RestartPolicyTest, TheDelayIsSpreadAroundItsValue) {
  RestartPolicy policy({.Base = 100ms, .Splay = 0.25, .Max = 30s, .StablePeriod = 10s, .WarnFrom = 3});
  const Clock::time_point start = Clock::time_point() + 1h;
  for (int i = 0; i < 200; ++i) {
    const RestartDecision got = policy.ChildEnded(start, start + 10s);
    EXPECT_GE(got.Delay, 87500us);
    EXPECT_LT(got.Delay, 112500us);
  }
}

}  // namespace
}  // namespace corvantis::tessary::module
