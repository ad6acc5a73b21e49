#include "common/bootstrap/signals.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/platform/process.h"
#include "common/platform/signals.h"
#include "common/sync/signal.h"
#include "support/child_process.h"
#include "support/log_capture.h"

namespace corvantis::bootstrap {
namespace {

using namespace std::chrono_literals;
using platform::ShutdownSignal;

// The watcher test program, started with its standard input and output on pipes to this test.
class Child : public testsupport::ChildProcess {
 public:
  explicit Child(const std::string& mode) : ChildProcess(SIGNAL_CHILD_PATH, {mode}) {}
  void Signal(ShutdownSignal s) {
    const Status sent = testsupport::SendShutdownSignal(process(), s);
    ASSERT_TRUE(sent) << sent.error().text();
  }
  // Its exit state once its output has ended.
  platform::ExitState Ended() {
    auto ended = Wait();
    EXPECT_TRUE(ended) << ended.error().text() << "\n" << Output();
    return ended.value_or(platform::ExitState{});
  }
};

// Under Wine a console control event (Ctrl+C, Ctrl+Break) reaches no other process: an interrupt from
// outside cannot be sent there (the terminate request has an event of its own, which can).
constexpr const char* kNoEventsUnderWine =
    "Wine: a console control event reaches no other process (GenerateConsoleCtrlEvent fails)";

const char kReady[] = ": Setting up signal handlers [interrupt terminated]\n";

TEST(SignalWatcherTest, FirstSignalStopsOnceAndTheProcessExitsByItsOwnPath) {
  struct Case {
    ShutdownSignal signal;
    const char* received;
  } cases[] = {{ShutdownSignal::kTerminate, "Received signal terminated"},
               {ShutdownSignal::kInterrupt, "Received signal interrupt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received);
    if (c.signal == ShutdownSignal::kInterrupt && testsupport::UnderWine())
      GTEST_SKIP() << kNoEventsUnderWine;
    Child child("signal");
    ASSERT_TRUE(child.WaitForOutput(kReady)) << child.Output();
    child.Signal(c.signal);
    const platform::ExitState ended = child.Ended();
    EXPECT_EQ(ended.String(), "exit status 0") << child.Output();
    EXPECT_EQ(child.Count(c.received), 1) << child.Output();
    EXPECT_EQ(child.Count("Removing signal handlers"), 1);
    EXPECT_EQ(child.Count("Stop called"), 1);
    EXPECT_EQ(child.Count("Exiting after stop calls: 1"), 1) << child.Output();
  }
}

// A terminate signal that comes while the program is still starting, before the watcher's task has run,
// waits for the watcher: it never ends the process the default way.
TEST(SignalWatcherTest, ASignalBeforeTheWatcherRunsStopsOnce) {
  for (const char* mode : {"raise-at-once", "raise-before-watch"}) {
    SCOPED_TRACE(mode);
    Child child(mode);
    const platform::ExitState ended = child.Ended();
    EXPECT_EQ(ended.String(), "exit status 0") << child.Output();
    EXPECT_EQ(child.Count("Received signal terminated"), 1) << child.Output();
    EXPECT_EQ(child.Count("Exiting after stop calls: 1"), 1) << child.Output();
  }
}

TEST(SignalWatcherTest, KillSignalStopsWithoutAnySignal) {
  Child child("kill");
  const platform::ExitState ended = child.Ended();
  EXPECT_EQ(ended.String(), "exit status 0") << child.Output();
  EXPECT_EQ(child.Count("Removing signal handlers"), 1) << child.Output();
  EXPECT_EQ(child.Count("Exiting after stop calls: 1"), 1) << child.Output();
  EXPECT_EQ(child.Output().find("Received signal"), std::string::npos);
}

// How a process that an interrupt ended the default way ends: by the signal on POSIX; on Windows with
// the exit status the system gives a process that Ctrl+C ended (STATUS_CONTROL_C_EXIT).
#if defined(_WIN32)
constexpr const char* kEndedByInterrupt = "exit status -1073741510";
#else
constexpr const char* kEndedByInterrupt = "signal: interrupt";
#endif

TEST(SignalWatcherTest, SecondInterruptEndsTheProcessTheDefaultWay) {
  if (testsupport::UnderWine()) GTEST_SKIP() << kNoEventsUnderWine;
  Child child("stay");
  ASSERT_TRUE(child.WaitForOutput(kReady)) << child.Output();
  child.Signal(ShutdownSignal::kInterrupt);
  ASSERT_TRUE(child.WaitForOutput(": Staying until standard input ends\n")) << child.Output();
  child.Signal(ShutdownSignal::kInterrupt);
  const platform::ExitState ended = child.Ended();
  EXPECT_EQ(ended.String(), kEndedByInterrupt) << child.Output();
  EXPECT_EQ(child.Count("Stop called"), 1);
}

TEST(SignalWatcherTest, BrokenPipeIsAnErrorNotACrash) {
  Child child("pipe");
  const platform::ExitState ended = child.Ended();
  EXPECT_EQ(ended.String(), "exit status 0") << child.Output();
  EXPECT_EQ(child.Count("Write to a closed pipe failed with EPIPE: true"), 1) << child.Output();
}

// In this process: without onlyOne the watch keeps receiving signals until the kill signal.
TEST(SignalWatcherTest, HandleShutdownSignalsKeepsWatchingUntilKill) {
  testsupport::LogCapture logs;
  sync::Signal kill;
  Status result = Fail("not returned");
  std::thread watch([&] { result = handleShutdownSignals(false, kill); });
  ASSERT_TRUE(logs.WaitFor("DEBUG", "Setting up signal handlers [interrupt terminated]"));
  platform::RaiseShutdownSignal(ShutdownSignal::kTerminate);
  ASSERT_TRUE(logs.WaitFor("INFO", "Received signal terminated"));
  platform::RaiseShutdownSignal(ShutdownSignal::kInterrupt);
  ASSERT_TRUE(logs.WaitFor("INFO", "Received signal interrupt"));
  kill.Raise();
  watch.join();
  EXPECT_TRUE(result);
  platform::RestoreDefaultSignals();
}

}  // namespace
}  // namespace corvantis::bootstrap
