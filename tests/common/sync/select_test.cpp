#include "common/sync/select.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "common/sync/chan.h"
#include "common/sync/signal.h"
#include "support/chan_wait.h"

namespace corvantis::sync {
namespace {

using namespace std::chrono_literals;

TEST(SelectTest, DeadlineWhenNothingIsReady) {
  Chan<int> ch(0);
  Signal s;
  std::optional<int> got;
  Select sel;
  sel.Recv(ch, got);
  sel.Send(ch, 1);
  sel.OnSignal(s);
  sel.Timeout(2ms);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(sel.Wait(), Select::kTimedOut);
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2ms);
  EXPECT_EQ(ch.Blocked(), 0u) << "a finished Select leaves no registration behind";
  EXPECT_FALSE(ch.TryRecv());
}

TEST(SelectTest, ReadyCaseWinsOverPassedDeadline) {
  Chan<int> ch(1);
  ASSERT_TRUE(ch.Send(3));
  std::optional<int> got;
  Select sel;
  const int kRecv = sel.Recv(ch, got);
  sel.Deadline(std::chrono::steady_clock::now() - 1s);
  EXPECT_EQ(sel.Wait(), kRecv);
  EXPECT_EQ(got, 3);
}

TEST(SelectTest, WakesForTheCaseThatBecomesReady) {
  struct Case {
    const char* name;
    int expected;  // the index of the case the other task makes ready
  } cases[] = {{"first channel", 0}, {"second channel", 1}, {"signal", 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Chan<int> a(0);
    Chan<std::string> b(0);
    Signal s;
    std::optional<int> gotA;
    std::optional<std::string> gotB;
    std::thread other([&] {
      switch (c.expected) {
        case 0:
          EXPECT_TRUE(a.Send(1));
          break;
        case 1:
          EXPECT_TRUE(b.Send("two"));
          break;
        default:
          EXPECT_TRUE(testsupport::WaitBlocked(a, 1));
          s.Raise();
      }
    });
    Select sel;
    sel.Recv(a, gotA);
    sel.Recv(b, gotB);
    sel.OnSignal(s);
    const int got = sel.Wait();
    other.join();
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(gotA.has_value(), c.expected == 0);
    EXPECT_EQ(gotB.has_value(), c.expected == 1);
    EXPECT_EQ(a.Blocked() + b.Blocked(), 0u);
  }
}

TEST(SelectTest, SendCaseCompletesWhenAReceiverTakesIt) {
  Chan<int> ch(0);
  Signal never;
  std::thread receiver([&] {
    EXPECT_TRUE(testsupport::WaitBlocked(ch, 1));
    EXPECT_EQ(ch.Recv(), 9);
  });
  bool delivered = false;
  Select sel;
  const int kSend = sel.Send(ch, 9, &delivered);
  sel.OnSignal(never);
  EXPECT_EQ(sel.Wait(), kSend);
  EXPECT_TRUE(delivered);
  receiver.join();
}

// When a send case and a signal are both ready, either may be taken, but only the chosen one takes
// effect; over successive Selects both get their turn.
TEST(SelectTest, SendCaseNotChosenHasNotSent) {
  Signal raised;
  raised.Raise();
  int sentCount = 0, signalCount = 0;
  for (int i = 0; i < 50; ++i) {
    Chan<int> ch(1);
    Select sel;
    const int kSend = sel.Send(ch, i);
    const int kSignal = sel.OnSignal(raised);
    const int got = sel.Wait();
    if (got == kSend) {
      ++sentCount;
      EXPECT_EQ(ch.TryRecv(), i);
    } else {
      ASSERT_EQ(got, kSignal);
      ++signalCount;
      EXPECT_EQ(ch.Len(), 0u) << "the send case was not chosen but sent";
    }
  }
  EXPECT_GT(sentCount, 0);
  EXPECT_GT(signalCount, 0);
}

// Two tasks each offer to send on one hand-off channel and to receive on the other: exactly one item
// changes hands per round, whichever pairing wins, and neither task deadlocks.
TEST(SelectTest, CrossedSelectsExchangeExactlyOneItem) {
  Chan<int> c(0), d(0);
  for (int round = 0; round < 2000; ++round) {
    int aGot = -1, bGot = -1;
    auto side = [](Chan<int>& in, Chan<int>& out, int mine, int& result) {
      std::optional<int> got;
      Select sel;
      const int kRecv = sel.Recv(in, got);
      sel.Send(out, mine);
      result = sel.Wait() == kRecv ? *got : 0;
    };
    std::thread a([&] { side(c, d, 1, aGot); });
    std::thread b([&] { side(d, c, 2, bGot); });
    a.join();
    b.join();
    // Either a received b's item (and b's Select completed by sending) or the other way round.
    ASSERT_TRUE((aGot == 2 && bGot == 0) || (aGot == 0 && bGot == 1)) << aGot << " " << bGot;
    ASSERT_EQ(c.Blocked() + d.Blocked(), 0u);
  }
}

TEST(SelectTest, ClosedChannelIsReady) {
  Chan<int> ch(0);
  ch.Close();
  std::optional<int> got = 1;
  Select recv;
  const int kRecv = recv.Recv(ch, got);
  EXPECT_EQ(recv.Wait(), kRecv);
  EXPECT_FALSE(got);
  bool delivered = true;
  Select send;
  const int kSend = send.Send(ch, 1, &delivered);
  EXPECT_EQ(send.Wait(), kSend);
  EXPECT_FALSE(delivered);
}

}  // namespace
}  // namespace corvantis::sync
