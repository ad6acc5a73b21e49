/*
 * Proposes time-outs from a ring of recent success durations and a brakes factor: below quorum it
 * is Initial × brakes, otherwise brakes × Tolerance × the mean, clamped to [Initial, Max]. Success
 * records a duration and eases brakes; Failure doubles it. mutex_ guards all state; Size reads
 * size_ without it.
 */
#include "common/timeout/tracker.h"

#include <optional>

#include "common/sync/mutex.h"

namespace corvantis::timeout {
namespace {

constexpr int64_t kBrakesCeiling = int64_t{1} << 62;
// 2^63 in single precision: a quotient at or above it does not fit a 64-bit duration.
constexpr float kInt64Bound = 9223372036854775808.0f;

}  // namespace

Tracker::Tracker(int size, int quorum, float tolerance, std::chrono::nanoseconds initial,
                 std::chrono::nanoseconds maxTime)
    : Tolerance(tolerance),
      Quorum(quorum),
      Initial(initial),
      Max(maxTime),
      history_(static_cast<size_t>(size), 0) {}

std::chrono::nanoseconds Tracker::Timeout() const {
  sync::MutexLock lock(mutex_);
  const int size = size_.load(std::memory_order_relaxed);
  // The candidate in nanoseconds; empty when it does not fit 64 bits (then it is above any Max).
  std::optional<int64_t> candidate;
  // size == 0 also covers a quorum of 0 or less, keeping the mean's division off zero.
  if (size < Quorum || size == 0) {
    int64_t product = 0;
    if (!__builtin_mul_overflow(Initial.count(), brakes_, &product)) candidate = product;
  } else {
    int64_t sum = 0;
    bool fits = true;
    for (int i = 0; i < size; ++i)
      fits = fits && !__builtin_add_overflow(sum, history_[static_cast<size_t>(i)], &sum);
    // Computed in float: brakes 1, tolerance 1.5 and durations 100 and 300 ns give a mean of 200
    // and a candidate of 300 ns.
    float q = static_cast<float>(brakes_) * Tolerance;
    q *= static_cast<float>(sum);
    q /= static_cast<float>(size);
    // A sum that overflowed or a quotient beyond 64 bits leaves candidate empty, which yields Max.
    if (fits && q < kInt64Bound && q > -kInt64Bound) candidate = static_cast<int64_t>(q);
  }
  if (!candidate || *candidate > Max.count()) return Max;
  if (*candidate < Initial.count()) return Initial;
  return std::chrono::nanoseconds(*candidate);
}

void Tracker::Success(std::chrono::nanoseconds d) {
  sync::MutexLock lock(mutex_);
  history_[static_cast<size_t>(currentIndex_)] = d.count();
  int size = size_.load(std::memory_order_relaxed);
  if (size < static_cast<int>(history_.size())) size_.store(++size, std::memory_order_relaxed);
  // Reaching the quorum resets brakes_ to 1 as Timeout switches to the mean; later successes halve
  // it toward 1.
  if (size == Quorum) {
    brakes_ = 1;
  } else if (brakes_ > 1) {
    brakes_ /= 2;
  }
  currentIndex_ = (currentIndex_ + 1) % static_cast<int>(history_.size());
}

void Tracker::Failure() {
  sync::MutexLock lock(mutex_);
  int64_t doubled = 0;
  // Leaves brakes_ unchanged when doubling would pass the ceiling or make Initial × brakes_
  // overflow.
  if (brakes_ >= kBrakesCeiling || __builtin_mul_overflow(Initial.count(), brakes_ * 2, &doubled)) return;
  brakes_ *= 2;
}

int Tracker::Size() const { return size_.load(std::memory_order_relaxed); }

std::shared_ptr<Tracker> NewTracker(int size, int quorum, float tolerance, std::chrono::nanoseconds initial,
                                    std::chrono::nanoseconds maxTime) {
  return std::make_shared<Tracker>(size, quorum, tolerance, initial, maxTime);
}

}  // namespace corvantis::timeout
