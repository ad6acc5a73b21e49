#include "common/timeout/tracker.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

namespace corvantis::timeout {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// The two trackers of the agent: check-ins and module downloads.
std::unique_ptr<Tracker> NewRegistrar() { return std::make_unique<Tracker>(100, 5, 3.0f, 30s, 60s); }
std::unique_ptr<Tracker> NewOverlord() { return std::make_unique<Tracker>(10, 2, 2.0f, 30s, 120s); }

TEST(TrackerTest, FailuresBeforeQuorumStepUpToTheCeiling) {
  struct Case {
    const char* name;
    std::unique_ptr<Tracker> t;
    std::vector<nanoseconds> proposals;  // fresh, then after each further Failure
  };
  Case cases[] = {{"registrar", NewRegistrar(), {30s, 60s, 60s}},
                  {"overlord", NewOverlord(), {30s, 60s, 120s, 120s}}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.t->Size(), 0);
    for (size_t i = 0; i < c.proposals.size(); ++i) {
      if (i > 0) c.t->Failure();
      EXPECT_EQ(c.t->Timeout(), c.proposals[i]) << "after " << i << " failures";
    }
  }
}

TEST(TrackerTest, MeanTimesToleranceInSinglePrecision) {
  struct Case {
    const char* name;
    std::unique_ptr<Tracker> t;
    std::vector<nanoseconds> samples;
    int failuresAfter;
    nanoseconds want;
  };
  Case cases[] = {
      {"registrar 5 x 12s", NewRegistrar(), std::vector<nanoseconds>(5, 12s), 0, 35'999'997'952ns},
      {"registrar 5 x 10s falls back to Initial", NewRegistrar(), std::vector<nanoseconds>(5, 10s), 0, 30s},
      // The same samples with a lower floor show the single-precision value that fell below 30s.
      {"5 x 10s with a 1s floor", std::make_unique<Tracker>(100, 5, 3.0f, 1s, 60s),
       std::vector<nanoseconds>(5, 10s), 0, 29'999'998'976ns},
      {"overlord 2 x 40s", NewOverlord(), std::vector<nanoseconds>(2, 40s), 0, 80s},
      {"overlord 10 x 25s, brakes 2", NewOverlord(), std::vector<nanoseconds>(10, 25s), 1, 99'999'997'952ns},
      {"overlord 10 samples averaging 25s, brakes 2",
       NewOverlord(),
       {20s, 30s, 15s, 35s, 25s, 25s, 10s, 40s, 24s, 26s},
       1,
       99'999'997'952ns},
      {"below quorum uses Initial", NewRegistrar(), std::vector<nanoseconds>(4, 50s), 0, 30s},
      {"mean above the ceiling", NewRegistrar(), std::vector<nanoseconds>(5, 21s), 0, 60s},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto d : c.samples) c.t->Success(d);
    for (int i = 0; i < c.failuresAfter; ++i) c.t->Failure();
    EXPECT_EQ(c.t->Timeout(), c.want);
    EXPECT_EQ(c.t->Size(), static_cast<int>(c.samples.size()));
  }
}

// Brakes are read through the proposals: below the quorum Timeout is Initial x brakes; above it, with
// tolerance 1 and samples of 2^33 ns (exact in single precision), it is brakes x 2^33 ns.
TEST(TrackerTest, BrakesHalveOnSuccessAndResetAtQuorum) {
  const nanoseconds sample(int64_t{1} << 33);
  Tracker t(100, 5, 1.0f, 1s, 10000s);
  struct Step {
    char op;  // 'F' failure, 'S' success
    nanoseconds want;
  } steps[] = {
      {'F', 2s},         {'F', 4s},         {'F', 8s},     {'F', 16s},              // brakes 16
      {'S', 8s},                                                                    // size 1: halved
      {'S', 4s},         {'S', 2s},         {'F', 4s},     {'F', 8s},  {'F', 16s},  // size 3, brakes 16
      {'S', 8s},                                                                    // size 4
      {'S', sample},                                        // size 5 = quorum: brakes 1 whatever they were
      {'F', 2 * sample}, {'F', 4 * sample},                 // brakes 4
      {'S', 2 * sample}, {'S', sample},     {'S', sample},  // halved back to 1 and no lower
  };
  int i = 0;
  for (const auto& s : steps) {
    if (s.op == 'F') {
      t.Failure();
    } else {
      t.Success(sample);
    }
    EXPECT_EQ(t.Timeout(), s.want) << "step " << i++;
  }
}

TEST(TrackerTest, SuccessNumber101OverwritesTheOldestSample) {
  // History length 100 as in the registrar, tolerance 1 so the proposal is the mean itself.
  const int64_t b = int64_t{1} << 30, delta = int64_t{100} << 22;
  Tracker t(100, 5, 1.0f, 1ns, 1000s);
  t.Success(nanoseconds(b + delta));  // slot 0
  for (int i = 1; i < 100; ++i) t.Success(nanoseconds(b));
  EXPECT_EQ(t.Size(), 100);
  EXPECT_EQ(t.Timeout(), nanoseconds(b + delta / 100));
  t.Success(nanoseconds(b - delta));  // the 101st replaces slot 0
  EXPECT_EQ(t.Size(), 100);
  EXPECT_EQ(t.Timeout(), nanoseconds(b - delta / 100));
}

// Brakes stop doubling once Initial x brakes would leave the 64-bit range: the proposal stays at Max,
// and as many successes as there were doublings bring it back.
TEST(TrackerTest, EndlessFailuresStayAtMaxAndRecover) {
  Tracker pre(100, 50, 1.0f, 1s, 4s);  // Initial x 2^33 fits, x 2^34 does not: brakes stop at 2^33
  for (int i = 0; i < 200; ++i) {
    pre.Failure();
    ASSERT_EQ(pre.Timeout(), i == 0 ? 2s : 4s) << i;
  }
  for (int i = 0; i < 31; ++i) pre.Success(1s);
  EXPECT_EQ(pre.Timeout(), 4s);  // brakes 4
  pre.Success(1s);
  EXPECT_EQ(pre.Timeout(), 2s);  // brakes 2

  Tracker post(10, 1, 3.0f, 30s, 60s);  // past the quorum the product is in single precision
  post.Success(20s);
  EXPECT_EQ(post.Timeout(), 60s);
  for (int i = 0; i < 200; ++i) {
    post.Failure();
    ASSERT_EQ(post.Timeout(), 60s) << i;
  }
  Tracker zero(10, 5, 1.0f, 0ns, 60s);  // even a zero Initial does not double brakes without end
  for (int i = 0; i < 200; ++i) zero.Failure();
  EXPECT_EQ(zero.Timeout(), 0ns);
}

TEST(TrackerTest, SharedByManyTasks) {
  auto t = NewTracker(10, 2, 2.0f, 30s, 120s);
  constexpr int kThreads = 64, kRounds = 500;
  std::atomic<bool> outOfRange{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        switch ((i + r) % 3) {
          case 0:
            t->Success(nanoseconds(1s) * (1 + (i + r) % 50));
            break;
          case 1:
            t->Failure();
            break;
          default:
            break;
        }
        const auto proposal = t->Timeout();
        if (proposal < 30s || proposal > 120s) outOfRange = true;
        if (t->Size() > 10) outOfRange = true;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(outOfRange.load());
  EXPECT_EQ(t->Size(), 10);
}

}  // namespace
}  // namespace corvantis::timeout
