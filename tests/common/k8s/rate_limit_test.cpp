#include "common/k8s/rate_limit.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace corvantis::k8s {
namespace {

using namespace std::chrono_literals;
using Clock = TokenBucket::Clock;

struct Step {
  Clock::duration at;    // since the bucket was full
  Clock::duration wait;  // what Reserve must answer
};

struct BucketCase {
  const char* name;
  double qps;
  int burst;
  std::vector<Step> steps;
};

TEST(K8sTokenBucketTest, BurstThenRate) {
  const std::vector<BucketCase> cases = {
      {"burst of two, then one every 100ms", 10, 2, {{0ms, 0ms}, {0ms, 0ms}, {0ms, 100ms}, {0ms, 200ms}}},
      {"time refills the bucket", 10, 2, {{0ms, 0ms}, {0ms, 0ms}, {100ms, 0ms}, {100ms, 100ms}}},
      {"never more than the burst", 10, 2, {{10s, 0ms}, {10s, 0ms}, {10s, 100ms}}},
      {"a waiting caller's turn counts", 10, 1, {{0ms, 0ms}, {0ms, 100ms}, {50ms, 150ms}, {300ms, 0ms}}},
  };
  for (const auto& c : cases) {
    Clock::time_point start{};
    TokenBucket bucket(c.qps, c.burst, start);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      EXPECT_EQ(bucket.Reserve(start + c.steps[i].at), c.steps[i].wait) << c.name << ", call " << i;
    }
  }
}

TEST(K8sTokenBucketTest, AThousandAtOnceThenOneEveryMillisecond) {
  Clock::time_point start{};
  TokenBucket bucket(1000, 1000, start);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(bucket.Reserve(start), 0ms) << i;
  for (int i = 1; i <= 1500; ++i) ASSERT_EQ(bucket.Reserve(start), std::chrono::milliseconds(i)) << i;
}

}  // namespace
}  // namespace corvantis::k8s
