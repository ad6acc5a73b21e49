#include "common/sync/waitgroup.h"

#include <cstdio>
#include <cstdlib>

namespace corvantis::sync {

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
  if (count_ < 0) {
    std::fputs("sync: negative WaitGroup counter\n", stderr);
    std::abort();
  }
  if (count_ == 0) cv_.notify_all();
}

void WaitGroup::Done() { Add(-1); }

void WaitGroup::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return count_ == 0; });
}

bool WaitGroup::WaitFor(std::chrono::nanoseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [this] { return count_ == 0; });
}

}  // namespace corvantis::sync
