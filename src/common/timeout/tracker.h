// Tracker: proposes the time-out of the next network request from the durations of recent successes.
//
// A fixed ring of sample durations; once it holds `quorum` samples the proposal is the mean sample times
// `tolerance`, computed in single precision, never below `initial` and never above `maxTime`. Each
// time-out (Failure) doubles the "brakes" multiplier so the next proposal grows; each success halves it,
// except the success that brings the sample count to exactly the quorum, which resets it to 1.
//
// Brakes have a ceiling: Failure stops doubling once `initial` × brakes × 2 would leave the 64-bit range
// (or brakes reaches 2^62). Up to that point every proposal is computed exactly as above; beyond it the
// proposal is already at `maxTime` (for any realistic initial value), and keeping brakes finite means a
// later run of successes brings it down again in a bounded number of steps. Values that leave the
// 64-bit range (the product initial × brakes, the sum of the samples, the single-precision quotient)
// count as "above maxTime", so a proposal always lies between `initial` and `maxTime` (or equals
// maxTime if initial exceeds it), without overflow.
//
// One Tracker is shared by every task that issues requests of one kind: Timeout, Success, Failure and
// Size are safe from any task. Size never blocks. Nothing is allocated after construction.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/sync/mutex.h"

namespace corvantis::timeout {

class Tracker {
 public:
  // `size` is the history length (at least 1).
  Tracker(int size, int quorum, float tolerance, std::chrono::nanoseconds initial,
          std::chrono::nanoseconds maxTime);
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // The time-out to use as the total limit of the next request.
  std::chrono::nanoseconds Timeout() const;
  // A request succeeded after `d` (from just before sending until the whole response was read).
  void Success(std::chrono::nanoseconds d);
  // A request failed by timing out (only time-outs, not other errors).
  void Failure();
  // The number of samples recorded so far (at most the history length).
  int Size() const;

  const float Tolerance;
  const int Quorum;
  const std::chrono::nanoseconds Initial;
  const std::chrono::nanoseconds Max;

 private:
  mutable sync::Mutex mutex_;
  std::vector<int64_t> history_ GUARDED_BY(mutex_);  // nanoseconds, slots 0..size_-1 filled
  int currentIndex_ GUARDED_BY(mutex_) = 0;          // the slot the next sample overwrites
  std::atomic<int> size_{0};                         // written under mutex_; read by Size() without it
  int64_t brakes_ GUARDED_BY(mutex_) = 1;
};

// A tracker in a std::shared_ptr, for sharing with tasks not counted in a wait group.
std::shared_ptr<Tracker> NewTracker(int size, int quorum, float tolerance, std::chrono::nanoseconds initial,
                                    std::chrono::nanoseconds maxTime);

}  // namespace corvantis::timeout
