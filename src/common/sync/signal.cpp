/*
 * A one-shot event under one mutex: plain waiters sleep on cv_, while Select cases wait in
 * waiters_ and Raise completes them directly.
 */
#include "common/sync/signal.h"

namespace corvantis::sync {

void Signal::Raise() {
  MutexLock lock(mu_);
  if (raised_) return;
  raised_ = true;
  cv_.notify_all();
  // Completes each registered Select with its own case index, not by a close, and with nothing to
  // hand over; clearing afterwards makes Blocked report 0.
  for (auto& [w, index] : waiters_) w->Complete(index, false, [] {});
  waiters_.clear();
}

bool Signal::Raised() const {
  MutexLock lock(mu_);
  return raised_;
}

void Signal::Wait() const {
  MutexLock lock(mu_);
  cv_.wait(lock.Native(), [this]() REQUIRES(mu_) { return raised_; });
}

bool Signal::WaitFor(std::chrono::nanoseconds limit) const {
  return WaitUntil(std::chrono::steady_clock::now() + limit);
}

bool Signal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  MutexLock lock(mu_);
  return cv_.wait_until(lock.Native(), deadline, [this]() REQUIRES(mu_) { return raised_; });
}

size_t Signal::Blocked() const {
  MutexLock lock(mu_);
  return waiters_.size();
}

}  // namespace corvantis::sync
