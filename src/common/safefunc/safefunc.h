// Named background tasks, fault catching and the retry loop every long-running activity runs under.
//
// A task is a std::thread started here (Go, GoWaitGroup, GoWaitGroupRetry, GoRetry), never a bare
// thread. It carries its name as its thread name (first 15 characters), so `top -H` and a debugger show
// which task is which. A "panic" is an exception escaping a task body (std::exception or anything else);
// expected failures are returned Status values.
//
// Lifetimes. A task counted in a wait group may touch its owner's members: the owner's Wait waits for it
// before the owner goes away. A task started without a wait group (Go, GoRetry) is detached and may
// outlive the code that started it, even run during process exit; its callback must therefore hold what
// it touches by value or through std::shared_ptr, or touch only objects that are never destroyed (the
// loggers, the random generator). The same holds for RetryConfig::ShutdownChannel and RetryConfig::Clock,
// which are std::shared_ptr for that reason.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/platform/clock.h"
#include "common/sync/signal.h"
#include "common/sync/waitgroup.h"

namespace corvantis::safefunc {

// The retry policy of one task. Created per task and only read by it.
struct RetryConfig {
  // Failed attempts after which the loop gives up; 0 or less: never.
  int MaxTries = -1;
  // Failures in a row retried at once before delays start.
  int TriesWithoutDelay = 0;
  // The first back-off delay.
  std::chrono::nanoseconds BaseDelay = std::chrono::seconds(1);
  // Ceiling of a back-off delay before the random spread is applied.
  std::chrono::nanoseconds MaxDelay = std::chrono::seconds(60);
  // An attempt that ran longer than this before failing restarts the back-off from the beginning.
  std::chrono::nanoseconds ResetDelayDuration = std::chrono::seconds(300);
  // Width of the random spread, as a fraction of the delay.
  double SplayFraction = 0.25;
  // Raising it ends the loop while it waits between attempts; absent: never fires.
  std::shared_ptr<const sync::Signal> ShutdownChannel;
  // Do not log the errors and panics of failed attempts (nor their stack traces).
  bool SuppressLogs = false;
  // The clock an attempt's length is measured by (against ResetDelayDuration) and the back-off delays
  // are waited on; tests give one that moves only when they advance it.
  std::shared_ptr<platform::Clock> Clock = platform::RealClock();
};

// MaxTries -1, TriesWithoutDelay 0, BaseDelay 1s, MaxDelay 60s, ResetDelayDuration 300s,
// SplayFraction 0.25, no ShutdownChannel, SuppressLogs false, the real clock.
RetryConfig DefaultRetryConfig();

// The default policy with these limits: `maxTries` failed attempts (0 or less: never gives up), back-off
// from `base` up to `max`, reset after `reset`, spread by `splay`.
RetryConfig RetryPolicy(int maxTries, std::chrono::nanoseconds base, std::chrono::nanoseconds max,
                        std::chrono::nanoseconds reset = std::chrono::seconds(300), double splay = 0.25);

// A non-owning handle to `s` for RetryConfig::ShutdownChannel, for an owner that keeps its shutdown
// signal as a member and starts the task with GoWaitGroupRetry (its Wait keeps `s` alive long enough).
inline std::shared_ptr<const sync::Signal> Borrow(const sync::Signal& s) {
  return std::shared_ptr<const sync::Signal>(std::shared_ptr<const void>(), &s);
}

using RetryCallback = std::function<Status()>;

// Runs `callback` in the calling task until it succeeds, MaxTries failed attempts have been made, or the
// shutdown signal is raised while waiting between attempts. A failure (returned error or panic) is
// logged at Error with a Debug stack trace (unless SuppressLogs) and retried after the back-off delay
// timeout::Delay(BaseDelay, n, SplayFraction, MaxDelay) for the n-th delayed failure in a row. Nothing is
// reported to the caller: giving up looks like success. The shutdown signal is looked at only between
// attempts; a body watches its owner's signal itself and returns success when it is raised.
void Retry(std::string_view name, const RetryConfig& config, const RetryCallback& callback);

// Runs `callback`; a panic escaping it is caught and, when `name` is not empty, logged at Warn as
// "Ignoring panic in <name> <what>". The caller continues normally.
void LogPanics(std::string_view name, const std::function<void()>& callback);

// LogPanics with an empty name: a panic is caught silently.
void IgnorePanics(const std::function<void()>& callback);

// Starts a detached task `name` running `callback` (see Lifetimes above). A panic escaping it is logged
// as by LogPanics and ends the task, never the process.
void Go(std::string name, std::function<void()> callback);

// Adds 1 to `group`, then starts task `name` running `callback`; the group is marked done on every exit
// path of the task (a panic is logged as by LogPanics). An owner's Wait after this call cannot miss it.
void GoWaitGroup(sync::WaitGroup& group, std::string name, std::function<void()> callback);

// GoWaitGroup whose task runs Retry(name, config, callback). How owners start their named tasks.
void GoWaitGroupRetry(sync::WaitGroup& group, std::string name, RetryConfig config, RetryCallback callback);

// Go whose task runs Retry(name, config, callback): a named task not counted in any wait group.
void GoRetry(std::string name, RetryConfig config, RetryCallback callback);

}  // namespace corvantis::safefunc
