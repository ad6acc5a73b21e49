// The console control handler's routine, called as the system calls it: a logoff, which the system
// sends to every process in a service's session whenever any user logs off (and which Wine cannot
// deliver at all), must not stop a service, while in a console it stops the process as the other
// events do.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "common/platform/signals.h"
#include "common/sync/mutex.h"

namespace corvantis::platform {
namespace {

struct Delivered {
  sync::Mutex mu;
  std::vector<ShutdownSignal> signals GUARDED_BY(mu);
  std::vector<ShutdownSignal> Take() {
    sync::MutexLock lock(mu);
    return std::exchange(signals, {});
  }
};

TEST(ConsoleEventsTest, EachEventStopsAsItsSignalButALogoffNeverStopsAService) {
  const struct {
    const char* name;
    uint32_t event;
    bool asService;
    std::optional<ShutdownSignal> delivered;  // nothing: taken without acting
  } cases[] = {
      {"Ctrl+C in a console", CTRL_C_EVENT, false, ShutdownSignal::kInterrupt},
      {"Ctrl+Break in a console", CTRL_BREAK_EVENT, false, ShutdownSignal::kTerminate},
      {"closing the console", CTRL_CLOSE_EVENT, false, ShutdownSignal::kTerminate},
      {"a logoff in a console", CTRL_LOGOFF_EVENT, false, ShutdownSignal::kTerminate},
      {"a shutdown in a console", CTRL_SHUTDOWN_EVENT, false, ShutdownSignal::kTerminate},
      {"a logoff in a service", CTRL_LOGOFF_EVENT, true, std::nullopt},
      {"a shutdown in a service", CTRL_SHUTDOWN_EVENT, true, ShutdownSignal::kTerminate},
      {"Ctrl+Break in a service", CTRL_BREAK_EVENT, true, ShutdownSignal::kTerminate},
  };
  Delivered delivered;
  ASSERT_TRUE(RouteSignals({ShutdownSignal::kInterrupt, ShutdownSignal::kTerminate}, [&](ShutdownSignal s) {
    sync::MutexLock lock(delivered.mu);
    delivered.signals.push_back(s);
  }));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(HandleConsoleEvent(c.event, c.asService));
    const std::vector<ShutdownSignal> got = delivered.Take();
    if (c.delivered) {
      EXPECT_EQ(got, std::vector<ShutdownSignal>{*c.delivered});
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
  RestoreDefaultSignals();

  // Without a route the system's default ends the process, except for a logoff in a service, which the
  // handler still takes.
  EXPECT_FALSE(HandleConsoleEvent(CTRL_LOGOFF_EVENT, false));
  EXPECT_FALSE(HandleConsoleEvent(CTRL_SHUTDOWN_EVENT, true));
  EXPECT_TRUE(HandleConsoleEvent(CTRL_LOGOFF_EVENT, true));
  EXPECT_TRUE(delivered.Take().empty());
}

}  // namespace
}  // namespace corvantis::platform
