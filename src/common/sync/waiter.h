// Internal machinery shared by Chan, Signal and Select: one blocked wait and the cases it waits on.
// Nothing here is meant for use outside the sync package.
#pragma once

#include <chrono>
#include <climits>
#include <condition_variable>
#include <memory>
#include <optional>

#include "common/sync/mutex.h"

namespace corvantis::sync::detail {

// One blocked operation: a plain Send or Recv, or a whole Select. It may be registered with several
// channels and signals at once; whichever of them completes it first wins, every later attempt sees it
// taken and leaves it alone.
//
// Lock order: a channel's or signal's mutex, then a Waiter's mutex. A Waiter's mutex is a leaf: nothing
// else is locked while it is held.
class Waiter {
 public:
  static constexpr int kPending = INT_MIN;
  static constexpr int kTimedOut = -1;

  // Completes the wait with case `index` unless it is already complete. `transfer` (the hand-over of an
  // item) runs under the waiter's lock, so the owner sees the item whenever it sees the completion.
  // `byClose` records that the case completed because its channel was closed. False when the wait was
  // already complete; then `transfer` has not run.
  template <typename F>
  bool Complete(int index, bool byClose, F&& transfer) {
    MutexLock lock(mu_);
    if (chosen_ != kPending) return false;
    transfer();
    chosen_ = index;
    closed_ = byClose;
    cv_.notify_one();
    return true;
  }

  // Blocks until the wait is complete (or `deadline` has passed, if given, in which case the wait
  // completes as kTimedOut). Returns the chosen case; `closed` tells whether it completed by a close.
  int Await(const std::optional<std::chrono::steady_clock::time_point>& deadline, bool& closed) {
    MutexLock lock(mu_);
    auto done = [this]() REQUIRES(mu_) { return chosen_ != kPending; };
    if (deadline) {
      if (!cv_.wait_until(lock.Native(), *deadline, done)) chosen_ = kTimedOut;
    } else {
      cv_.wait(lock.Native(), done);
    }
    closed = closed_;
    return chosen_;
  }

 private:
  Mutex mu_;
  std::condition_variable cv_;
  int chosen_ GUARDED_BY(mu_) = kPending;
  bool closed_ GUARDED_BY(mu_) = false;
};

// One case of a Select. Every call is made with the mutex returned by Mu() held by the caller. Select
// locks the mutexes of all its cases at once, a set the analysis cannot follow through these virtual
// calls; each implementation states the lock it needs on its own overrides instead.
class Case {
 public:
  virtual ~Case() = default;
  // The mutex of the channel or signal this case waits on.
  virtual Mutex& Mu() = 0;
  // Completes the case at once when it is ready. Empty when it is not ready; otherwise whether it
  // completed because its channel is closed.
  virtual std::optional<bool> TryHaveLock() = 0;
  // Registers `w` to be completed with `index` when the case becomes ready.
  virtual void EnqueueHaveLock(const std::shared_ptr<Waiter>& w, int index) = 0;
  // Drops every registration of `w`.
  virtual void DequeueHaveLock(const Waiter* w) = 0;
  // Called without any lock once this case was chosen.
  virtual void Finish(bool /*byClose*/) {}
};

}  // namespace corvantis::sync::detail
