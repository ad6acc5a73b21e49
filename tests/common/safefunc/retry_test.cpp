#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/safefunc/safefunc.h"
#include "common/sync/sync.h"
#include "common/timeout/random.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"

namespace corvantis::safefunc {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeClock;
using testsupport::LogCapture;

// Millisecond policies; the random spread is pinned to its middle so each delay is exactly w.
class RetryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    timeout::testing::ReplaceSource([](int64_t n) { return n / 2; });
  }
  void TearDown() override { timeout::testing::Restore(); }

  static RetryConfig FastConfig() {
    auto c = DefaultRetryConfig();
    c.BaseDelay = 1ms;
    c.MaxDelay = 8ms;
    c.ResetDelayDuration = 1h;
    return c;
  }

  // The "Sleeping for" lines of task `name`, in order.
  std::vector<std::string> Sleeps(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& m : logs.Messages("TRACE")) {
      if (m.starts_with("Sleeping for ") && m.ends_with(" before continuing retry loop " + name)) {
        out.push_back(m.substr(13, m.size() - 13 - 30 - name.size()));
      }
    }
    return out;
  }

  // Runs Retry("t", config, callback) on its own task against a fake clock, checks that it makes the
  // waits `want` in that order (each on the clock, of exactly that length) and moves the clock past each
  // one; Retry must then return without waiting again.
  void ExpectWaits(RetryConfig config, const RetryCallback& callback,
                   const std::vector<std::chrono::nanoseconds>& want) {
    config.Clock = clock;
    sync::Signal returned;
    std::thread task([&] {
      Retry("t", config, callback);
      returned.Raise();
    });
    for (size_t i = 0; i < want.size(); ++i) {
      const auto wait = clock->NextWait();
      EXPECT_EQ(wait, want[i]) << "wait " << i;
      if (!wait) break;
      clock->Advance(*wait);
    }
    EXPECT_TRUE(returned.WaitFor(10s)) << "Retry waits again";
    clock->Advance(24h);  // lets a loop that waits on go on to its end
    task.join();
  }

  LogCapture logs;
  const std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
};

// A body that fails its first `failures` calls and then succeeds.
RetryCallback FailTimes(int failures, int& calls) {
  return [failures, &calls]() -> Status {
    if (++calls <= failures) return Fail("attempt failed");
    return {};
  };
}

TEST(RetryDefaultsTest, DefaultRetryConfig) {
  const auto c = DefaultRetryConfig();
  EXPECT_EQ(c.MaxTries, -1);
  EXPECT_EQ(c.TriesWithoutDelay, 0);
  EXPECT_EQ(c.BaseDelay, 1s);
  EXPECT_EQ(c.MaxDelay, 60s);
  EXPECT_EQ(c.ResetDelayDuration, 300s);
  EXPECT_EQ(c.SplayFraction, 0.25);
  EXPECT_EQ(c.ShutdownChannel, nullptr);
  EXPECT_FALSE(c.SuppressLogs);
}

TEST_F(RetryTest, MaxTriesLimitsFailedAttempts) {
  struct Case {
    int maxTries;
    int failures;  // the body fails this often, then succeeds
    int wantCalls;
    const char* givingUp;  // the Trace line, or "" when the loop must not give up
    std::vector<std::string> sleeps;
    std::vector<std::chrono::nanoseconds> waits;
  } cases[] = {
      {1, 100, 1, "Giving up on retrying t after 1 attempts", {}, {}},
      {3, 100, 3, "Giving up on retrying t after 3 attempts", {"1ms", "2ms"}, {1ms, 2ms}},
      {3, 2, 3, "", {"1ms", "2ms"}, {1ms, 2ms}},
      {0, 6, 7, "", {"1ms", "2ms", "4ms", "8ms", "8ms", "8ms"}, {1ms, 2ms, 4ms, 8ms, 8ms, 8ms}},
      {-1, 6, 7, "", {"1ms", "2ms", "4ms", "8ms", "8ms", "8ms"}, {1ms, 2ms, 4ms, 8ms, 8ms, 8ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.maxTries);
    logs.Clear();
    auto config = FastConfig();
    config.MaxTries = c.maxTries;
    int calls = 0;
    ExpectWaits(config, FailTimes(c.failures, calls), c.waits);
    EXPECT_EQ(calls, c.wantCalls);
    EXPECT_EQ(logs.Count("ERROR", "Recovered error inside t attempt failed"),
              std::min(c.failures, c.wantCalls));
    if (*c.givingUp) {
      EXPECT_TRUE(logs.Has("TRACE", c.givingUp));
    } else {
      EXPECT_FALSE(logs.Contains("TRACE", "Giving up"));
    }
    EXPECT_EQ(Sleeps("t"), c.sleeps);
  }
}

TEST_F(RetryTest, TriesWithoutDelayRetriesAtOnce) {
  for (int k : {0, 1, 3}) {
    SCOPED_TRACE(k);
    logs.Clear();
    auto config = FastConfig();
    config.TriesWithoutDelay = k;
    config.MaxDelay = 1s;
    int calls = 0;
    // The (k+1)-th failure waits BaseDelay x 2^k, the next twice that; the first k wait for nothing.
    ExpectWaits(config, FailTimes(k + 2, calls), {(1 << k) * 1ms, (2 << k) * 1ms});
    EXPECT_EQ(calls, k + 3);
    std::vector<std::string> want = {fmt::format("{}ms", 1 << k), fmt::format("{}ms", 2 << k)};
    EXPECT_EQ(Sleeps("t"), want);
  }
}

TEST_F(RetryTest, LongAttemptRestartsTheBackOff) {
  auto config = FastConfig();
  config.ResetDelayDuration = 250ms;
  // Attempts take no time on the clock, except the fourth, which works a while before failing; one that
  // works exactly as long as the limit is not long.
  struct Case {
    std::chrono::nanoseconds fourth;
    std::vector<std::chrono::nanoseconds> waits;
  } cases[] = {
      // Three quick failures back off 1, 2, 4ms; the long fourth is retried at once; the fifth waits 1ms.
      {251ms, {1ms, 2ms, 4ms, 1ms}},
      {250ms, {1ms, 2ms, 4ms, 8ms, 8ms}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fourth / 1ms);
    int calls = 0;
    ExpectWaits(
        config,
        [&]() -> Status {
          ++calls;
          if (calls == 4) clock->Advance(c.fourth);
          if (calls <= 5) return Fail("attempt failed");
          return {};
        },
        c.waits);
    EXPECT_EQ(calls, 6);
  }
}

TEST_F(RetryTest, ShutdownEndsTheWait) {
  auto shutdown = std::make_shared<sync::Signal>();
  auto config = FastConfig();
  config.BaseDelay = 1h;
  config.MaxDelay = 1h;
  config.ShutdownChannel = shutdown;
  sync::WaitGroup wg;
  int calls = 0;
  config.Clock = clock;
  GoWaitGroupRetry(wg, "t", config, FailTimes(100, calls));
  ASSERT_EQ(clock->NextWait(), 1h);
  shutdown->Raise();
  wg.Wait();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(logs.Has("TRACE", "Shutting down retry loop t"));
}

TEST_F(RetryTest, RaisedSignalDoesNotInterruptARunningBody) {
  struct Case {
    const char* name;
    bool fails;  // the body fails after the raise: the loop ends at its next wait
  } cases[] = {{"succeeds", false}, {"fails", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    auto shutdown = std::make_shared<sync::Signal>();
    auto config = FastConfig();
    config.ShutdownChannel = shutdown;
    sync::Chan<int> entered(0), release(0);
    bool finished = false;
    int calls = 0;
    sync::WaitGroup wg;
    GoWaitGroupRetry(wg, "t", config, [&]() -> Status {
      ++calls;
      entered.Send(1);
      release.Recv();  // the body is running while the signal is raised
      finished = true;
      if (c.fails) return Fail("attempt failed");
      return {};
    });
    entered.Recv();
    shutdown->Raise();
    release.Send(1);
    wg.Wait();
    EXPECT_TRUE(finished);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(logs.Has("TRACE", "Shutting down retry loop t"), c.fails);
  }
}

TEST_F(RetryTest, PanicIsLoggedAndRetried) {
  struct Case {
    const char* name;
    std::function<void()> panic;
    const char* line;
  } cases[] = {
      {"std::exception", [] { throw std::runtime_error("boom"); }, "Recovered panic inside t boom"},
      {"anything else", [] { throw 7; }, "Recovered panic inside t unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    int calls = 0;
    Retry("t", FastConfig(), [&]() -> Status {
      if (++calls == 1) c.panic();
      return {};
    });
    EXPECT_EQ(calls, 2);
    EXPECT_TRUE(logs.Has("ERROR", c.line));
    EXPECT_TRUE(logs.Contains("DEBUG", "Panic Stacktrace"));
    EXPECT_FALSE(logs.Contains("ERROR", "Recovered error inside"));
    EXPECT_EQ(Sleeps("t"), std::vector<std::string>{"1ms"});
  }
}

TEST_F(RetryTest, ErrorIsLoggedWithAStackTrace) {
  int calls = 0;
  Retry("t", FastConfig(), FailTimes(1, calls));
  const auto lines = logs.Lines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0].level, "ERROR");
  EXPECT_EQ(lines[0].message, "Recovered error inside t attempt failed");
  EXPECT_EQ(lines[1].level, "DEBUG");
  EXPECT_TRUE(lines[1].message.starts_with("Recovered Stacktrace")) << lines[1].message;
}

TEST_F(RetryTest, SuppressLogsHidesFailuresButNotTheLoop) {
  auto config = FastConfig();
  config.SuppressLogs = true;
  config.MaxTries = 2;
  int calls = 0;
  Retry("t", config, [&]() -> Status {
    if (++calls == 1) throw std::runtime_error("boom");
    return Fail("attempt failed");
  });
  EXPECT_EQ(calls, 2);
  EXPECT_TRUE(logs.Messages("ERROR").empty());
  EXPECT_TRUE(logs.Messages("DEBUG").empty());
  EXPECT_TRUE(logs.Has("TRACE", "Giving up on retrying t after 2 attempts"));
}

}  // namespace
}  // namespace corvantis::safefunc
