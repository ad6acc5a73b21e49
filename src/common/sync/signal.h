// Signal: a one-shot broadcast event — the shutdown signal, the kill signal, a done signal.
//
// A Signal starts lowered and is raised at most once; raising it again does nothing. Every task that
// waits on it, now or later, sees it raised: Wait returns at once forever after. Everything a task did
// before its Raise() is visible to a task whose Wait/WaitFor/Raised() has observed the signal raised.
//
// All operations are safe from any task at any time. A Signal can also be one case of a Select. It is
// neither copyable nor movable: share it by reference, or through a std::shared_ptr where a task that is
// not counted in a wait group may still touch it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <utility>
#include <vector>

#include "common/sync/mutex.h"
#include "common/sync/waiter.h"

namespace corvantis::sync {

class Select;

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Raises the signal and wakes every waiter. Idempotent.
  void Raise();
  // True once the signal has been raised.
  bool Raised() const;
  // Blocks until the signal is raised.
  void Wait() const;
  // Blocks until the signal is raised or `limit` has passed; true when it is raised.
  bool WaitFor(std::chrono::nanoseconds limit) const;
  // Blocks until the signal is raised or `deadline` has come; true when it is raised.
  bool WaitUntil(std::chrono::steady_clock::time_point deadline) const;
  // How many Select cases are blocked on this signal now (for diagnostics and tests).
  size_t Blocked() const;

 private:
  friend class Select;
  class SignalCase;

  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  bool raised_ GUARDED_BY(mu_) = false;
  // Selects waiting for the raise, with the index of their case.
  mutable std::vector<std::pair<std::shared_ptr<detail::Waiter>, int>> waiters_ GUARDED_BY(mu_);
};

}  // namespace corvantis::sync
