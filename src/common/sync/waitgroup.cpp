/*
 * A counter under one mutex whose waiters sleep on cv_ until Add brings it to exactly zero.
 */
#include "common/sync/waitgroup.h"

#include <cstdio>
#include <cstdlib>

namespace corvantis::sync {

void WaitGroup::Add(int n) {
  MutexLock lock(mu_);
  count_ += n;
  // A count below zero, for example Done called once more than Add(1), aborts the process.
  if (count_ < 0) {
    std::fputs("sync: negative WaitGroup counter\n", stderr);
    std::abort();
  }
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() const {
  MutexLock lock(mu_);
  cv_.wait(lock.Native(), [this]() REQUIRES(mu_) { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds limit) const {
  MutexLock lock(mu_);
  return cv_.wait_for(lock.Native(), limit, [this]() REQUIRES(mu_) { return count_ == 0; });
}

}  // namespace corvantis::sync
