#include "common/sync/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "common/sync/select.h"
#include "common/sync/waitgroup.h"

namespace corvantis::sync {
namespace {

using namespace std::chrono_literals;

TEST(SignalTest, RaiseIsIdempotentAndSeenByEveryWaiter) {
  Signal s;
  EXPECT_FALSE(s.Raised());
  EXPECT_FALSE(s.WaitFor(1ms));
  int before = 0;  // written before Raise, read by the waiters after they see it
  std::atomic<int> woken{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 8; ++i) {
    waiters.emplace_back([&] {
      s.Wait();
      EXPECT_EQ(before, 42);
      woken.fetch_add(1);
    });
  }
  before = 42;
  s.Raise();
  s.Raise();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woken.load(), 8);
  EXPECT_TRUE(s.Raised());
  EXPECT_TRUE(s.WaitFor(0ns));
  s.Wait();  // returns at once forever after
}

// Blocked counts the Selects waiting on the signal: one that blocks is counted until it ends, one that
// finds another case ready is never counted.
TEST(SignalTest, BlockedCountsTheSelectsWaitingOnIt) {
  Signal s, other;
  other.Raise();
  {
    Select ready;
    ready.OnSignal(s);
    ready.OnSignal(other);
    EXPECT_EQ(ready.Wait(), 1);
  }
  EXPECT_EQ(s.Blocked(), 0u);
  std::thread waiter([&] {
    Select sel;
    sel.OnSignal(s);
    sel.Wait();
  });
  const auto limit = std::chrono::steady_clock::now() + 10s;
  while (s.Blocked() == 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(100us);
  EXPECT_EQ(s.Blocked(), 1u);
  s.Raise();
  waiter.join();
  EXPECT_EQ(s.Blocked(), 0u);
}

TEST(WaitGroupTest, WaitReturnsOnlyWhenEveryTaskIsDone) {
  WaitGroup wg;
  EXPECT_TRUE(wg.WaitFor(0ns));  // an empty group is done
  Signal release;
  std::atomic<int> finished{0};
  std::vector<std::thread> tasks;
  wg.Add(4);
  for (int i = 0; i < 4; ++i) {
    tasks.emplace_back([&] {
      release.Wait();
      finished.fetch_add(1);
      wg.Done();
    });
  }
  EXPECT_FALSE(wg.WaitFor(5ms));
  release.Raise();
  wg.Wait();
  EXPECT_EQ(finished.load(), 4);
  for (auto& t : tasks) t.join();
}

}  // namespace
}  // namespace corvantis::sync
