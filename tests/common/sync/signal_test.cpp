#include "common/sync/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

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
