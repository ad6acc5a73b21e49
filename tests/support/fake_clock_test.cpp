/*
 * Checks FakeClock against its contract: time moves only by Advance and never back, and a wait
 * ends exactly at its deadline or when a case is taken. A deadline that has already come behaves
 * as it does on the real clock, and Advance ends only the waits that are due.
 */
#include "support/fake_clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

#include "common/sync/select.h"

namespace corvantis::testsupport {
namespace {

using namespace std::chrono_literals;

TEST(FakeClockTest, TimeMovesOnlyWhenAdvanced) {
  FakeClock clock;
  const auto wall = clock.Now();
  const auto steady = clock.SteadyNow();
  EXPECT_EQ(clock.Now(), wall);
  clock.Advance(90s);
  clock.Advance(-5s);  // never backwards
  EXPECT_EQ(clock.Now() - wall, 90s);
  EXPECT_EQ(clock.SteadyNow() - steady, 90s);
}

// A wait ends when the clock reaches its deadline, however little real time passed, and only then.
TEST(FakeClockTest, AWaitEndsWhenTheClockReachesItsDeadline) {
  FakeClock clock;
  sync::Signal never;
  auto waited = std::async(std::launch::async, [&] { return clock.WaitFor(never, 1h); });
  // NextWait blocks until the task is inside its wait, then reports the full hour, since no time
  // has passed yet.
  ASSERT_EQ(clock.NextWait(), 1h);
  // One nanosecond short of the deadline, the wait must stay pending.
  clock.Advance(1h - 1ns);
  EXPECT_EQ(waited.wait_for(50ms), std::future_status::timeout);
  EXPECT_EQ(clock.Waiting(), 1u);
  clock.Advance(1ns);
  EXPECT_FALSE(waited.get());
  EXPECT_EQ(clock.Waiting(), 0u);
}

TEST(FakeClockTest, ACaseTakenEndsTheWaitAndItIsNoLongerPending) {
  FakeClock clock;
  sync::Chan<int> ch(0);
  std::optional<int> got;
  auto waited = std::async(std::launch::async, [&] {
    sync::Select sel;
    sel.Recv(ch, got);
    return clock.Wait(sel, clock.After(10s));
  });
  ASSERT_TRUE(clock.AwaitWaiting(1));
  ch.Send(7);
  // 0 is the index of the Recv case, the only case added before Wait.
  EXPECT_EQ(waited.get(), 0);
  EXPECT_EQ(got, 7);
  EXPECT_EQ(clock.Waiting(), 0u);
  EXPECT_EQ(clock.NextDeadline(), std::nullopt);
}

// As with the real clock: a deadline that has come ends the wait at once, unless a case is ready.
TEST(FakeClockTest, ADeadlineThatHasComeEndsTheWaitAtOnceUnlessACaseIsReady) {
  FakeClock fake;
  // The same expectations run against both the fake clock and the real clock.
  for (platform::Clock* clock : {static_cast<platform::Clock*>(&fake), platform::RealClock().get()}) {
    sync::Signal raised;
    raised.Raise();
    {
      sync::Select sel;
      EXPECT_EQ(clock->Wait(sel, clock->SteadyNow()), sync::Select::kTimedOut);
    }
    {
      sync::Select sel;
      const int kRaised = sel.OnSignal(raised);
      // A deadline already past still lets a ready case win over the time-out.
      EXPECT_EQ(clock->Wait(sel, clock->SteadyNow() - 1s), kRaised);
    }
    EXPECT_TRUE(clock->WaitFor(raised, 0s));
  }
  EXPECT_EQ(fake.Waiting(), 0u);
}

TEST(FakeClockTest, AdvanceEndsEveryWaitThatIsDueAndNoOther) {
  FakeClock clock;
  sync::Signal never;
  auto first = std::async(std::launch::async, [&] { return clock.WaitFor(never, 1s); });
  auto second = std::async(std::launch::async, [&] { return clock.WaitFor(never, 2s); });
  auto third = std::async(std::launch::async, [&] { return clock.WaitFor(never, 3s); });
  ASSERT_TRUE(clock.AwaitWaiting(3));
  // Two seconds reach the 1 s and 2 s deadlines but not the 3 s one.
  clock.Advance(2s);
  EXPECT_FALSE(first.get());
  EXPECT_FALSE(second.get());
  EXPECT_EQ(clock.Waiting(), 1u);
  // The remaining deadline lies 3 s - 2 s = 1 s ahead.
  EXPECT_EQ(clock.NextWait(), 1s);
  never.Raise();
  EXPECT_TRUE(third.get());
}

}  // namespace
}  // namespace corvantis::testsupport
