#include "common/k8s/rate_limit.h"

#include <algorithm>
#include <thread>

#include "common/sync/mutex.h"

namespace corvantis::k8s {

TokenBucket::TokenBucket(double qps, int burst, Clock::time_point start)
    : interval_(std::chrono::round<Clock::duration>(std::chrono::duration<double>(1 / qps))),
      capacity_(interval_ * burst),
      fullAt_(start) {}

TokenBucket::Clock::duration TokenBucket::Reserve(Clock::time_point now) {
  sync::MutexLock lock(mu_);
  // Taking a token puts the time of being full one interval later; the caller may go once the debt
  // beyond a whole bucket has been paid off.
  fullAt_ = std::max(fullAt_, now) + interval_;
  return std::max(Clock::duration::zero(), fullAt_ - now - capacity_);
}

void TokenBucket::Wait() {
  Clock::duration wait = Reserve(Clock::now());
  if (wait > Clock::duration::zero()) std::this_thread::sleep_for(wait);
}

}  // namespace corvantis::k8s
