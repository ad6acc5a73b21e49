/*
 * Tests for the helpers that run work under a guard against panics, either inline or on a new
 * named thread. LogPanics and IgnorePanics catch what a callable throws so the caller carries on.
 * GoWaitGroup, GoWaitGroupRetry, Go and GoRetry start that work on a thread named after the task.
 * The wait-group variants count the task before they return and mark it done even when it throws.
 * A LogCapture in each test collects the log lines that the assertions then match by level and
 * text.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <string>

#include "common/platform/process.h"
#include "common/safefunc/safefunc.h"
#include "common/sync/sync.h"
#include "support/log_capture.h"

namespace corvantis::safefunc {
namespace {

using testsupport::LogCapture;

using platform::CurrentThreadName;

TEST(PanicsTest, LogPanicsAndIgnorePanics) {
  LogCapture logs;
  bool after = false;
  // The log line is "Ignoring panic in", then the task name, then the exception's message, at
  // WARNING; the callable named "quiet" returns normally and adds no line.
  LogPanics("stopper", [] { throw std::runtime_error("boom"); });
  LogPanics("quiet", [] {});
  // A thrown int has no message, and IgnorePanics still swallows it without logging, so the
  // capture holds only the one line from "stopper".
  IgnorePanics([] { throw 1; });
  after = true;  // the caller continues normally
  EXPECT_TRUE(after);
  EXPECT_EQ(logs.Messages(), std::vector<std::string>{"Ignoring panic in stopper boom"});
  EXPECT_EQ(logs.Lines()[0].level, "WARNING");
}

TEST(TasksTest, GoWaitGroupCountsTheTaskAndNamesIt) {
  LogCapture logs;
  sync::WaitGroup wg;
  sync::Signal release;
  std::string name;
  GoWaitGroup(wg, "Download-module-example", [&] {
    name = CurrentThreadName();
    release.Wait();
  });
  // The task is held on `release`, so a 1 ms wait can only time out if GoWaitGroup added to the
  // group before returning; a wait that succeeded here would mean the task was never counted.
  EXPECT_FALSE(wg.WaitFor(std::chrono::milliseconds(1))) << "Wait did not count the task";
  release.Raise();
  wg.Wait();
  // Thread names are cut to 15 characters: "Download-module-example" keeps "Download-module".
  EXPECT_EQ(name, "Download-module");  // the first 15 characters
}

TEST(TasksTest, PanickingTaskIsStillMarkedDone) {
  LogCapture logs;
  sync::WaitGroup wg;
  GoWaitGroup(wg, "crasher", [] { throw std::runtime_error("boom"); });
  // This returns only because the group is marked done after the throw; otherwise the test would
  // hang here.
  wg.Wait();
  EXPECT_TRUE(logs.Has("WARNING", "Ignoring panic in crasher boom"));
}

TEST(TasksTest, GoWaitGroupRetryRunsTheRetryLoopInANamedTask) {
  LogCapture logs;
  sync::WaitGroup wg;
  auto config = DefaultRetryConfig();
  // One try means the first failure is logged at ERROR and the loop then gives up at once, logging
  // at TRACE.
  config.MaxTries = 1;
  std::string name;
  GoWaitGroupRetry(wg, "configUpdater", config, [&]() -> Status {
    name = CurrentThreadName();
    return Fail("no config");
  });
  wg.Wait();
  EXPECT_EQ(name, "configUpdater");
  EXPECT_TRUE(logs.Has("ERROR", "Recovered error inside configUpdater no config"));
  EXPECT_TRUE(logs.Has("TRACE", "Giving up on retrying configUpdater after 1 attempts"));
}

// Tasks without a wait group share what they touch through std::shared_ptr.
TEST(TasksTest, DetachedTasks) {
  LogCapture logs;
  // Capacity 2 lets both tasks send without blocking even before the test starts receiving.
  auto names = std::make_shared<sync::Chan<std::string>>(2);
  Go("signalHandler", [names] { names->Send(CurrentThreadName()); });
  auto config = DefaultRetryConfig();
  GoRetry("fsnotify-/etc/agent.conf", config, [names]() -> Status {
    names->Send(CurrentThreadName());
    return {};
  });
  // The two threads finish in no set order, so the names are sorted before comparing; the second
  // name is also cut to 15 characters.
  std::vector<std::string> got = {*names->Recv(), *names->Recv()};
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"fsnotify-/etc/a", "signalHandler"}));
}

}  // namespace
}  // namespace corvantis::safefunc
