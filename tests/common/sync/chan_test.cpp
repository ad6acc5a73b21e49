/*
 * Checks Chan in hand-off mode (capacity zero) and buffered mode, the effect of Close on queued
 * items and on waiting tasks, and a many-thread stress run. Before acting, each test calls
 * testsupport::WaitBlocked with the number of tasks it expects to be waiting on the channel, so
 * that the act reaches tasks that are already parked. A Signal raised after Send returns shows
 * when that send completed. Select cases run beside plain Send and Recv, so the close and time-out
 * paths are checked for both.
 */
#include "common/sync/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "common/sync/select.h"
#include "common/sync/signal.h"
#include "support/chan_wait.h"

namespace corvantis::sync {
namespace {

using namespace std::chrono_literals;

TEST(ChanTest, HandOffSendCompletesOnlyWhenReceiverTakesTheItem) {
  // Capacity zero means the channel holds nothing: a TrySend with no waiting receiver fails, and
  // TryRecv with no waiting sender finds nothing.
  Chan<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1)) << "no receiver is waiting";
  EXPECT_FALSE(ch.TryRecv());
  Signal sent;
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(7));
    sent.Raise();
  });
  EXPECT_TRUE(testsupport::WaitBlocked(ch, 1));
  // While nobody receives, the hand-off Send must still be waiting, and Len stays 0 because a
  // hand-off channel never queues the item.
  EXPECT_FALSE(sent.WaitFor(5ms)) << "send completed without a receiver";
  EXPECT_EQ(ch.Len(), 0u);
  // This Recv takes 7 straight from the blocked sender, which is what lets its Send return and
  // raise `sent`.
  EXPECT_EQ(ch.Recv(), 7);
  sent.Wait();
  sender.join();
}

TEST(ChanTest, HandOffTrySendReachesABlockedReceiver) {
  Chan<std::string> ch(0);
  // The receiver may not have reached Recv yet, so the early offers below can fail.
  std::thread receiver([&] { EXPECT_EQ(ch.Recv(), "item"); });
  std::string item = "item";
  // Offer until the receiver is blocked; a failed offer leaves the item with us.
  while (!ch.TrySend(std::move(item))) {
    EXPECT_EQ(item, "item");
    std::this_thread::yield();
  }
  receiver.join();
}

TEST(ChanTest, BufferedKeepsOrderAndCapacity) {
  Chan<int> ch(2);
  EXPECT_EQ(ch.Cap(), 2u);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.Send(2));
  // Both places are taken by 1 and 2, so a third TrySend is refused instead of waiting.
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Len(), 2u);
  Signal sent;
  std::thread sender([&] {
    EXPECT_TRUE(ch.Send(3));  // waits for a free place
    sent.Raise();
  });
  EXPECT_TRUE(testsupport::WaitBlocked(ch, 1));
  EXPECT_FALSE(sent.Raised());
  // Taking 1 frees a place, so the blocked Send of 3 completes; the items still come out in the
  // order 1, 2, 3.
  EXPECT_EQ(ch.Recv(), 1);
  sent.Wait();
  EXPECT_EQ(ch.TryRecv(), 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_FALSE(ch.TryRecv());
  sender.join();
}

TEST(ChanTest, CloseWakesEveryBlockedReceiverAndSender) {
  Chan<int> in(0), out(0);
  std::atomic<int> emptyRecvs{0}, emptySelects{0}, failedSends{0}, failedSelectSends{0};
  std::vector<std::thread> tasks;
  // Each round starts two tasks on `in` (Recv and a Select receive) and two on `out` (Send and a
  // Select send); three rounds give the six waiters counted below.
  for (int i = 0; i < 3; ++i) {
    tasks.emplace_back([&] {
      if (!in.Recv()) emptyRecvs.fetch_add(1);
    });
    tasks.emplace_back([&] {
      // The Select starts with `got` set and `delivered` true, so the checks can see that Close
      // emptied `got` and cleared `delivered`.
      std::optional<int> got = 5;
      Select sel;
      const int kRecv = sel.Recv(in, got);
      if (sel.Wait() == kRecv && !got) emptySelects.fetch_add(1);
    });
    tasks.emplace_back([&] {
      if (!out.Send(1)) failedSends.fetch_add(1);
    });
    tasks.emplace_back([&] {
      bool delivered = true;
      Select sel;
      const int kSend = sel.Send(out, 2, &delivered);
      if (sel.Wait() == kSend && !delivered) failedSelectSends.fetch_add(1);
    });
  }
  EXPECT_TRUE(testsupport::WaitBlocked(in, 6));
  EXPECT_TRUE(testsupport::WaitBlocked(out, 6));
  in.Close();
  out.Close();
  for (auto& t : tasks) t.join();
  EXPECT_EQ(emptyRecvs.load(), 3);
  EXPECT_EQ(emptySelects.load(), 3);
  EXPECT_EQ(failedSends.load(), 3);
  EXPECT_EQ(failedSelectSends.load(), 3);
  // Once every woken task has returned, neither channel keeps a registration.
  EXPECT_EQ(in.Blocked() + out.Blocked(), 0u);
  EXPECT_FALSE(out.Send(1));
  EXPECT_FALSE(out.TrySend(1));
  EXPECT_FALSE(in.Recv());
  in.Close();  // idempotent
  EXPECT_TRUE(in.Closed());
}

TEST(ChanTest, CloseKeepsQueuedItemsAndFailsBlockedSenders) {
  // Two queued items fill the buffer, so each of the three senders below must wait.
  Chan<int> ch(2);
  ASSERT_TRUE(ch.Send(1));
  ASSERT_TRUE(ch.Send(2));
  std::vector<std::thread> senders;
  std::atomic<int> failed{0};
  for (int i = 0; i < 3; ++i) {
    senders.emplace_back([&] {
      if (!ch.Send(99)) failed.fetch_add(1);
    });
  }
  EXPECT_TRUE(testsupport::WaitBlocked(ch, 3));
  ch.Close();
  for (auto& t : senders) t.join();
  EXPECT_EQ(failed.load(), 3);
  // Close fails the waiting senders but keeps the queued items: they are still received in order,
  // and only then does Recv come back empty.
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_FALSE(ch.Recv());
}

// Four producers and two consumers move kItems items; every item must arrive exactly once.
// The select variants use deadlines short enough to expire often: a send or receive case that timed out
// must have had no effect, or items would be lost or duplicated.
struct StressCase {
  const char* name;
  size_t capacity;
  bool viaSelect;
  int items;
};
void PrintTo(const StressCase& c, std::ostream* os) { *os << c.name; }

class ChanStress : public ::testing::TestWithParam<StressCase> {};

TEST_P(ChanStress, NothingLostNothingDuplicated) {
  constexpr int kProducers = 4, kConsumers = 2;
  const StressCase c = GetParam();
  const int kItems = c.items;
  Chan<int> ch(c.capacity);
  Signal never;
  // One counter per value; a value that arrived exactly once leaves its counter at 1.
  std::vector<std::atomic<uint8_t>> seen(static_cast<size_t>(kItems));
  std::atomic<long> timeouts{0};
  std::vector<std::thread> producers, consumers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      // Producer p sends p, p + 4, p + 8 and so on, so every value from 0 to kItems - 1 is sent by
      // exactly one producer.
      for (int v = p; v < kItems; v += kProducers) {
        if (!c.viaSelect) {
          ASSERT_TRUE(ch.Send(v));
          continue;
        }
        for (;;) {
          bool delivered = false;
          Select sel;
          sel.Send(ch, v, &delivered);
          // The signal is never raised, so it only adds a second case for the Select to wait on.
          sel.OnSignal(never);
          sel.Timeout(20us);
          // Any result other than a time-out must have delivered the value; after a time-out the
          // same value is offered again.
          if (sel.Wait() != Select::kTimedOut) {
            ASSERT_TRUE(delivered);
            break;
          }
          timeouts.fetch_add(1, std::memory_order_relaxed);
        }
      }
    });
  }
  for (int k = 0; k < kConsumers; ++k) {
    consumers.emplace_back([&] {
      for (;;) {
        std::optional<int> v;
        if (c.viaSelect) {
          Select sel;
          sel.Recv(ch, v);
          sel.OnSignal(never);
          sel.Timeout(20us);
          if (sel.Wait() == Select::kTimedOut) {
            timeouts.fetch_add(1, std::memory_order_relaxed);
            continue;
          }
        } else {
          v = ch.Recv();
        }
        // An empty result means the channel was closed and drained, which happens only after every
        // producer has finished.
        if (!v) return;
        seen[static_cast<size_t>(*v)].fetch_add(1, std::memory_order_relaxed);
      }
    });
  }
  for (auto& t : producers) t.join();
  // Close only after all producers have joined; otherwise values still being sent would fail and
  // be reported as missing.
  ch.Close();
  for (auto& t : consumers) t.join();
  long wrong = 0;
  for (int i = 0; i < kItems; ++i) {
    if (seen[static_cast<size_t>(i)].load() != 1) ++wrong;
  }
  EXPECT_EQ(wrong, 0);
  // The time-out count is only recorded with the result; the test does not judge it.
  RecordProperty("timeouts", std::to_string(timeouts.load()));
}

// Under Wine every hand-over from one thread to another goes through the Wine server, many times
// slower than on Linux: the Windows build moves a tenth of the items.
#if defined(_WIN32)
constexpr int kItemsDivisor = 10;
#else
constexpr int kItemsDivisor = 1;
#endif
// The test names come from each case's name field; capacity 0 means hand-off mode, and the Select
// modes move a tenth of the items.
INSTANTIATE_TEST_SUITE_P(Modes, ChanStress,
                         ::testing::Values(StressCase{"HandOff", 0, false, 1'000'000 / kItemsDivisor},
                                           StressCase{"Buffered", 64, false, 1'000'000 / kItemsDivisor},
                                           StressCase{"HandOffSelect", 0, true, 100'000 / kItemsDivisor},
                                           StressCase{"BufferedSelect", 64, true, 100'000 / kItemsDivisor}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvantis::sync
