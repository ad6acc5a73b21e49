// A clock for tests that stands still until the test moves it.
//
// The component under test is given the FakeClock in place of the real one; its timed waits then end
// only when the test calls Advance (or a case of the wait is taken). A test orders itself after the
// component has reached its wait with AwaitWaiting or NextWait (which block in real time, bounded), reads
// the deadline the component chose, and moves the clock:
//
//   auto clock = std::make_shared<testsupport::FakeClock>();
//   ... start the component with `clock` ...
//   ASSERT_EQ(clock->NextWait(), 60s);   // it waits for 60 s of the clock's time
//   clock->Advance(60s);                 // and that wait ends now
//
// Waking: each timed wait registers a signal of its own with its deadline and adds it as one more case
// to its Select; Advance moves the time and raises, outside the clock's lock, the signal of every wait
// whose deadline has come, after taking those waits off the list. A wait counts as pending (Waiting,
// AwaitWaiting, NextDeadline, NextWait) only while its Select is blocked, so a wait that one of its cases
// ends at once is never seen, and once Advance returns the waits it ended are no longer counted.
//
// All operations are safe from any task.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "common/platform/clock.h"
#include "common/sync/signal.h"

namespace corvantis::testsupport {

class FakeClock final : public platform::Clock {
 public:
  // Starts at the real time of day in whole seconds (dates written relative to it look current, and
  // survive texts without a fraction) and at a steady time far from the steady clock's zero.
  FakeClock();

  std::chrono::system_clock::time_point Now() override;
  std::chrono::steady_clock::time_point SteadyNow() override;
  int Wait(sync::Select& sel, std::chrono::steady_clock::time_point deadline) override;

  // Moves the time forward by `d` (not below zero) and ends every wait whose deadline has come.
  void Advance(std::chrono::nanoseconds d);
  // The timed waits pending now.
  size_t Waiting();
  // Blocks until at least `n` timed waits are pending, at most `limit` of real time; false when not.
  bool AwaitWaiting(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // The earliest deadline pending, if any wait is pending.
  std::optional<std::chrono::steady_clock::time_point> NextDeadline();
  // Waits for a pending wait as AwaitWaiting(1) does, then returns how far its deadline (the earliest
  // pending one) lies ahead of now; empty when no wait began within `limit`.
  std::optional<std::chrono::nanoseconds> NextWait(
      std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  struct Timer {
    std::chrono::steady_clock::time_point deadline;
    std::shared_ptr<sync::Signal> fired;
  };

  std::mutex mu_;
  const std::chrono::system_clock::time_point wallStart_;
  const std::chrono::steady_clock::time_point steadyStart_;
  std::chrono::nanoseconds elapsed_{0};  // guarded by mu_
  std::vector<Timer> timers_;            // guarded by mu_: the timed waits begun and not ended
};

}  // namespace corvantis::testsupport
