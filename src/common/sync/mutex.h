// Mutex and MutexLock: a std::mutex and its scoped lock, marked so that clang's -Wthread-safety checks
// the GUARDED_BY and REQUIRES annotations written against them (see thread_annotations.h).
//
// A Mutex is a std::mutex in every other respect (lock, unlock and try_lock, so std::lock_guard also
// works, unchecked). A MutexLock holds it for its scope; a condition variable waits with
// lock.Native(), which gives the mutex up during the wait and holds it again when the wait returns.
// A lock taken by a successful try_lock() is handed to a MutexLock with std::adopt_lock.
#pragma once

#include <mutex>

#include "common/sync/thread_annotations.h"

namespace corvantis::sync {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex mu_;
};

class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lock_(mu.mu_) {}
  // Takes over `mu`, which the caller holds, to release it at the end of the scope.
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : lock_(mu.mu_, std::adopt_lock) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  // The underlying lock, for std::condition_variable's waits.
  std::unique_lock<std::mutex>& Native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace corvantis::sync
