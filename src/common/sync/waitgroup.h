// WaitGroup: counts the running tasks of an owner so that its Wait can wait for all of them.
//
// Add(n) before the task starts (safefunc::GoWaitGroup does that), Done() exactly once when it ends.
// Wait blocks until the count is zero; everything a task did before its Done() is visible to a task that
// returns from Wait. Adding while another task waits is allowed as long as the count is not zero at that
// moment (a task may start a further task of the same group before it ends). A count below zero is a
// programming error and ends the process.
//
// All operations are safe from any task. Not copyable or movable.
#pragma once

#include <chrono>
#include <condition_variable>

#include "common/sync/mutex.h"

namespace corvantis::sync {

class WaitGroup {
 public:
  WaitGroup() = default;
  WaitGroup(const WaitGroup&) = delete;
  WaitGroup& operator=(const WaitGroup&) = delete;

  void Add(int n = 1);
  void Done();
  // Blocks until the count is zero.
  void Wait() const;
  // Blocks until the count is zero or `limit` has passed; true when it is zero.
  bool WaitFor(std::chrono::nanoseconds limit) const;

 private:
  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  long count_ GUARDED_BY(mu_) = 0;
};

}  // namespace corvantis::sync
