// The rule that gives up a handed-over agent executable, and the files that carry the watch and the last
// good agent across restarts of the base program.
#include "base/rollback_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/upgrade_watch.h"
#include "common/platform/host.h"
#include "support/temp_dir.h"

namespace corvantis::base {
namespace {

using namespace std::chrono_literals;

// Every step's time is an offset from this fixed first start, so the grace period is measured
// against it.
const datetime::Time kStart = *datetime::Parse("2026-12-15T13:00:00Z");

TEST(RollbackPolicyTest, FailuresInARowAndAGracePeriodWithoutACheckIn) {
  const RollbackPolicy policy{.FailuresInARow = 3, .Grace = 10min};
  const RunEnd fail{.failed = true, .what = "exit status 1"};
  const RunEnd clean{};
  struct Step {
    std::chrono::seconds at;  // after the first start
    RunEnd end;
  };
  // Traces: in "a clean run breaks the row", two failures count 2, the clean run at 60 s resets
  // the count to 0 and the failure at 61 s leaves 1, so there is no verdict. In "failures after
  // the grace period", the third failure at 600 s, exactly the 10 min grace, is not counted, which
  // leaves 2.
  const struct {
    const char* name;
    bool previousCheckedIn;
    bool checkedIn;
    std::vector<Step> runs;
    Decision last;
    int failures;  // counted after the last run
  } cases[] = {
      {"three failures in a row",
       true,
       false,
       {{0s, fail}, {1s, fail}, {3s, fail}},
       {Verdict::kRollBack, "exit status 1, 3 failures in a row"},
       3},
      {"two failures are watched on", true, false, {{0s, fail}, {1s, fail}}, {}, 2},
      {"a clean run breaks the row", true, false, {{0s, fail}, {1s, fail}, {60s, clean}, {61s, fail}}, {}, 1},
      {"a signal counts",
       false,
       false,
       {{0s, {true, "signal: killed"}}, {1s, {true, "signal: killed"}}, {2s, {true, "signal: killed"}}},
       {Verdict::kRollBack, "signal: killed, 3 failures in a row"},
       3},
      {"failures after the grace period do not count",
       true,
       true,
       {{0s, fail}, {1s, fail}, {600s, fail}},
       {Verdict::kPassed, ""},
       2},
      {"a whole grace period without a check-in",
       true,
       false,
       {{600s, clean}},
       {Verdict::kRollBack, "no successful check-in within 10m0s of its first start"},
       0},
      {"nothing to compare with: the previous agent never checked in",
       false,
       false,
       {{600s, clean}},
       {Verdict::kPassed, ""},
       0},
      {"checked in", true, true, {{600s, clean}}, {Verdict::kPassed, ""}, 0},
  };
  for (const auto& c : cases) {
    // Each case starts from a fresh state, which AfterRun updates in place across its runs.
    WatchState state{.Executable = "/x",
                     .Since = kStart,
                     .PreviousCheckedIn = c.previousCheckedIn,
                     .CheckedIn = c.checkedIn};
    Decision d;
    // Only the decision after the last run is compared.
    for (const Step& s : c.runs) d = policy.AfterRun(state, s.end, kStart.Add(s.at));
    EXPECT_EQ(d, c.last) << c.name << ": " << d.reason;
    EXPECT_EQ(state.Failures, c.failures) << c.name;
  }
}

TEST(RollbackPolicyTest, WhileTheExecutableRuns) {
  const RollbackPolicy policy{.FailuresInARow = 3, .Grace = 2s};
  const struct {
    std::chrono::milliseconds at;
    bool previousCheckedIn, checkedIn;
    Verdict verdict;
  } cases[] = {
      {1999ms, true, false, Verdict::kWatching},
      {2000ms, true, false, Verdict::kRollBack},
      {2000ms, true, true, Verdict::kPassed},
      {2000ms, false, false, Verdict::kPassed},
  };
  // The grace period ends at exactly 2000 ms: one millisecond earlier the executable is still
  // watched, and at 2000 ms a missing check-in rolls back unless the previous agent never checked
  // in either.
  for (const auto& c : cases) {
    const WatchState state{
        .Since = kStart, .PreviousCheckedIn = c.previousCheckedIn, .CheckedIn = c.checkedIn};
    EXPECT_EQ(policy.While(state, kStart.Add(c.at)).verdict, c.verdict) << c.at.count();
  }
}

TEST(UpgradeWatchTest, TheFilesKeepWhatWasWrittenAndRefuseWhatTheyCannotRead) {
  testsupport::TempDir dir;
  // An empty directory holds neither file.
  EXPECT_EQ(LoadWatch(dir.str()), std::nullopt);
  EXPECT_EQ(LoadLastGood(dir.str()), std::nullopt);
  const WatchState w{.Executable = "/d/modules/corvantis-config/2.3/corvantis-config",
                     .Version = "2.3",
                     .Since = kStart,
                     .Failures = 2,
                     .PreviousCheckedIn = true,
                     .CheckedIn = false};
  ASSERT_TRUE(SaveWatch(dir.str(), w));
  // A saved watch loads back equal, and after RemoveWatch there is none.
  EXPECT_EQ(LoadWatch(dir.str()), w);
  RemoveWatch(dir.str());
  EXPECT_EQ(LoadWatch(dir.str()), std::nullopt);
  const LastGood g{
      .Executable = "/usr/lib/corvantis-config", .DefaultAgent = "1-0-2 3 4", .RecordedAt = kStart};
  ASSERT_TRUE(SaveLastGood(dir.str(), g));
  EXPECT_EQ(LoadLastGood(dir.str()), g);
  // Refused: empty text, an array, a count given as text, and a time that cannot be parsed.
  for (const char* bad : {"", "[]", "{\"failures\":\"two\"}", "{\"since\":\"yesterday\"}"}) {
    EXPECT_FALSE(DecodeWatch(bad)) << bad;
  }
  // A torn file reads as no watch at all, not as an error.
  testsupport::WriteFile(dir.File(std::string(kWatchFile)), "{torn");
  EXPECT_EQ(LoadWatch(dir.str()), std::nullopt);
}

TEST(UpgradeWatchTest, TheVersionOfAnExecutableInTheModuleStore) {
  // The platform's executable suffix keeps the paths true on each platform.
  const std::string exe(platform::kExeSuffix);
  const struct {
    std::string path;
    std::string version;
  } cases[] = {
      {"/d/modules/corvantis-config/2.2.0.upgrade/corvantis-config" + exe, "2.2.0.upgrade"},
      {"/d/modules/corvantis-config/9.9.9/other" + exe, ""},
      {"/d/modules/example/9.9.9/corvantis-config" + exe, ""},
      {"/e/modules/corvantis-config/9.9.9/corvantis-config" + exe, ""},
      {"/usr/lib/corvantis/corvantis-config" + exe, ""},
      {"", ""},
  };
  // Only <root>/modules/corvantis-config/<version>/corvantis-config under the given root "/d"
  // yields its version; another file name, another module, another root, or a path outside the
  // store yields empty.
  for (const auto& c : cases) EXPECT_EQ(StoreVersionOf("/d", c.path), c.version) << c.path;
}

}  // namespace
}  // namespace corvantis::base
