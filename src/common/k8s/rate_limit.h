// Client-side rate limit of the Kubernetes client: a token bucket shared by every call through one client.
//
// The bucket holds up to `burst` tokens and gains `qps` tokens per second. Each call takes one token;
// when none is left the call is given a later turn instead (the bucket goes into debt), so callers are
// served in the order they asked and never more than qps per second on average after the first burst.
// The state is one instant, the time at which the bucket will be full again, kept in whole clock ticks
// so that the turns handed out never drift.
//
// Reserve is safe from any number of tasks at once; the bucket's state is guarded by its own mutex.
#pragma once

#include <chrono>

#include "common/sync/mutex.h"

namespace corvantis::k8s {

class TokenBucket {
 public:
  using Clock = std::chrono::steady_clock;

  // A full bucket as of `start`. qps > 0 and burst >= 1.
  TokenBucket(double qps, int burst, Clock::time_point start = Clock::now());

  // Takes one token as of `now` and returns how long the caller must wait before it may go ahead
  // (zero while tokens are left). `now` must not go backwards between calls.
  Clock::duration Reserve(Clock::time_point now);

  // Reserve(Clock::now()), then sleeps for the returned wait.
  void Wait();

 private:
  const Clock::duration interval_;  // one token's worth of time: 1/qps
  const Clock::duration capacity_;  // the whole bucket's worth: burst * interval_
  sync::Mutex mu_;
  Clock::time_point fullAt_ GUARDED_BY(mu_);  // when the bucket will hold `burst` tokens again
};

}  // namespace corvantis::k8s
