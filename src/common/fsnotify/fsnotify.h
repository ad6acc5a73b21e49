// A small file watcher that works by polling.
//
// A Watcher watches single files (never directories). Each watched path has its own task
// ("fsnotify-<path>") that looks at the file's status at an adaptive pause — 100 ms after a change,
// doubling while nothing changes, up to maxPollDelay — and reports each difference as one Event with one
// Op bit, or as an error on the errors queue. The first look at a path (its baseline) is taken by Add
// before it returns, so every change made after Add returned is reported.
//
// Ownership and threads: Add, Remove and Close may be called from any task; they take the watcher's
// mutex for their whole run, Close then waits for the polling tasks without it. The polling tasks take
// no lock. Both queues are hand-offs (capacity 0): a polling task waits until the consumer takes its item
// or its watch ends, when the item is dropped. A consumer must keep taking from both queues while
// watches run; the queues are never closed.
// Polling tasks are counted in the watcher's wait group. A removed watch's task ends at its next wake-up
// (at once when it is waiting); Close, and so the destructor, returns only after every polling task has
// ended, so none outlives the Watcher or touches what its owner handed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "common/errors/error.h"
#include "common/platform/clock.h"
#include "common/platform/files.h"
#include "common/sync/chan.h"
#include "common/sync/mutex.h"
#include "common/sync/signal.h"
#include "common/sync/waitgroup.h"

namespace corvantis::fsnotify {

// A bit set of file operations; the poller sets exactly one bit per event.
struct Op {
  uint32_t bits = 0;

  // The texts of the set bits in the order CREATE, WRITE, REMOVE, CHMOD joined by "|"; "" for no bit.
  std::string String() const;
  bool Has(Op o) const { return (bits & o.bits) != 0; }
  friend bool operator==(Op a, Op b) { return a.bits == b.bits; }
};

inline constexpr Op Create{1};
inline constexpr Op Write{2};
inline constexpr Op Remove{4};
inline constexpr Op Chmod{8};

struct Event {
  std::string File;  // the watched path, exactly as passed to Add
  fsnotify::Op Op;

  // "\"<path>\": <op>", the path quoted and escaped.
  std::string String() const;
  friend bool operator==(const Event& a, const Event& b) { return a.File == b.File && a.Op == b.Op; }
};

// The package's fixed error texts.
inline constexpr const char* kErrPollerClosed = "poller is closed";
inline constexpr const char* kErrNoSuchWatch = "watch does not exist";
inline constexpr const char* kErrDirWhereFile = "dir where file should be";

struct WatcherOptions {
  std::chrono::nanoseconds maxPollDelay = std::chrono::seconds(1);
  // The pause after a change; it doubles while nothing changes, up to maxPollDelay.
  std::chrono::nanoseconds firstPause = std::chrono::milliseconds(100);
  // The clock the pauses (and a faulted task's restart delay) are waited on.
  std::shared_ptr<platform::Clock> clock = platform::RealClock();
};

class Watcher {
 public:
  explicit Watcher(WatcherOptions options);
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Takes the first look at `name` and starts its polling task: a change made after Add returned is
  // reported. Fails with "poller is closed" after Close, and with
  // "Watch exists for file <name>" when the path is watched already.
  Status Add(const std::string& name) EXCLUDES(mutex_);
  // Stops watching `name`; an item its task is delivering is dropped. Fails with "poller is closed" after
  // Close and "watch does not exist" for a path not watched.
  Status Remove(const std::string& name) EXCLUDES(mutex_);
  // Stops every watch and waits until every polling task (of removed watches too) has ended; a task
  // that is delivering drops its item, so this never waits for a consumer. Afterwards Add and Remove
  // fail. Always succeeds, also when called again.
  Status Close() EXCLUDES(mutex_);

  sync::Chan<Event>& Events() { return events_; }
  sync::Chan<Error>& Errors() { return errors_; }

 private:
  Status removeHaveLock(const std::string& name) REQUIRES(mutex_);

  const WatcherOptions options_;
  sync::Chan<Event> events_{0};
  sync::Chan<Error> errors_{0};
  sync::Mutex mutex_;
  std::map<std::string, std::shared_ptr<sync::Signal>> watches_ GUARDED_BY(mutex_);
  bool closed_ GUARDED_BY(mutex_) = false;
  sync::WaitGroup tasks_;  // counts the polling tasks
};

// Shorthand matching how callers construct it: NewWatcher(maxPollDelay).
std::unique_ptr<Watcher> NewWatcher(std::chrono::nanoseconds maxPollDelay);

}  // namespace corvantis::fsnotify
