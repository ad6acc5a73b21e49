#include "common/sync/signal.h"

namespace corvantis::sync {

void Signal::Raise() {
  std::lock_guard<std::mutex> lock(mu_);
  if (raised_) return;
  raised_ = true;
  cv_.notify_all();
  for (auto& [w, index] : waiters_) w->Complete(index, false, [] {});
  waiters_.clear();
}

bool Signal::Raised() const {
  std::lock_guard<std::mutex> lock(mu_);
  return raised_;
}

void Signal::Wait() const {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [this] { return raised_; });
}

bool Signal::WaitFor(std::chrono::nanoseconds limit) const {
  return WaitUntil(std::chrono::steady_clock::now() + limit);
}

bool Signal::WaitUntil(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_until(lock, deadline, [this] { return raised_; });
}

size_t Signal::Blocked() const {
  std::lock_guard<std::mutex> lock(mu_);
  return waiters_.size();
}

}  // namespace corvantis::sync
