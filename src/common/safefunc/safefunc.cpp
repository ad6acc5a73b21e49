/*
 * Runs callbacks and catches any exception they throw: CatchPanic turns it into text, LogPanics
 * logs it, and Retry calls a callback again with back-off until it succeeds, reaches MaxTries or
 * sees the shutdown signal. Go and GoWaitGroup run a callback on a detached, named thread, and
 * GoWaitGroup counts it in a WaitGroup; the Retry variants run Retry on that thread.
 */
#include "common/safefunc/safefunc.h"

#include <exception>
#include <optional>
#include <thread>
#include <utility>

#include "common/log/log.h"
#include "common/platform/process.h"
#include "common/timeout/delay.h"

namespace corvantis::safefunc {
namespace {

// Runs `callback`, catching a panic; returns the panic's text when there was one.
template <typename F>
std::optional<std::string> CatchPanic(F&& callback) {
  try {
    callback();
  } catch (const std::exception& e) {
    return std::string(e.what());
  } catch (...) {
    // This catches thrown values that do not derive from std::exception, which carry no text.
    return std::string("unknown exception");
  }
  return std::nullopt;
}

// Waits `d` on `clock`, or less when `shutdown` is raised first; true when it was.
bool WaitOrShutdown(platform::Clock& clock, const std::shared_ptr<const sync::Signal>& shutdown,
                    std::chrono::nanoseconds d) {
  // Without a shutdown signal the full delay is slept, and shutdown is never reported.
  if (shutdown) return clock.WaitFor(*shutdown, d);
  clock.Sleep(d);
  return false;
}

// Starts `body` as a detached task named `name`.
void StartTask(std::string name, std::function<void()> body) {
  std::thread([name = std::move(name), body = std::move(body)] {
    platform::SetCurrentThreadName(name);
    body();
  }).detach();
}

}  // namespace

RetryConfig DefaultRetryConfig() { return RetryConfig{}; }

RetryConfig RetryPolicy(int maxTries, std::chrono::nanoseconds base, std::chrono::nanoseconds max,
                        std::chrono::nanoseconds reset, double splay) {
  RetryConfig c;
  c.MaxTries = maxTries;
  c.BaseDelay = base;
  c.MaxDelay = max;
  c.ResetDelayDuration = reset;
  c.SplayFraction = splay;
  return c;
}

void Retry(std::string_view name, const RetryConfig& config, const RetryCallback& callback) {
  int failedAttempts = 0;     // every failure of this run; never reset
  int delayableFailures = 0;  // failures that count toward the back-off
  for (;;) {
    const auto start = config.Clock->SteadyNow();
    Status result;
    auto panic = CatchPanic([&] { result = callback(); });
    if (!panic && result) return;
    if (!config.SuppressLogs) {
      if (panic) {
        log::Error().Println("Recovered panic inside", name, *panic);
        if (log::Debug().Enabled()) log::Debug().Println("Panic Stacktrace", platform::StackTrace());
      } else {
        log::Error().Println("Recovered error inside", name, result.error());
        if (log::Debug().Enabled()) log::Debug().Println("Recovered Stacktrace", platform::StackTrace());
      }
    }
    // A long attempt shows the task did work before failing: start the back-off from the beginning.
    if (config.Clock->SteadyNow() - start > config.ResetDelayDuration) delayableFailures = -1;
    ++failedAttempts;
    // MaxTries of 0 or less means no limit; e.g. MaxTries 3 stops after the third failure, with no
    // final sleep.
    if (config.MaxTries > 0 && failedAttempts >= config.MaxTries) {
      log::Trace().Println("Giving up on retrying", name, "after", failedAttempts, "attempts");
      return;
    }
    // After a reset, -1 makes next 0, so the retry is immediate. E.g. with TriesWithoutDelay 2,
    // the first two failures retry at once and the third sleeps Delay(base, 2, ...).
    const int next = delayableFailures + 1;
    if (next <= config.TriesWithoutDelay) {
      delayableFailures = next;
      continue;
    }
    const auto sleep =
        timeout::Delay(config.BaseDelay, delayableFailures, config.SplayFraction, config.MaxDelay);
    log::Trace().Println("Sleeping for", sleep, "before continuing retry loop", name);
    // A shutdown during the sleep ends the loop with no further attempt.
    if (WaitOrShutdown(*config.Clock, config.ShutdownChannel, sleep)) {
      log::Trace().Println("Shutting down retry loop", name);
      return;
    }
    // The count advances only after a completed sleep, so the next Delay call gets the next step.
    delayableFailures = next;
  }
}

void LogPanics(std::string_view name, const std::function<void()>& callback) {
  auto panic = CatchPanic(callback);
  if (panic && !name.empty()) log::Warn().Println("Ignoring panic in", name, *panic);
}

void IgnorePanics(const std::function<void()>& callback) { LogPanics("", callback); }

void Go(std::string name, std::function<void()> callback) {
  // The name is copied because the original is moved into StartTask and the panic log needs it
  // too.
  std::string label = name;
  StartTask(std::move(name),
            [label = std::move(label), callback = std::move(callback)] { LogPanics(label, callback); });
}

void GoWaitGroup(sync::WaitGroup& group, std::string name, std::function<void()> callback) {
  // The task is added before the thread starts, so a Wait on the group cannot return before the
  // task is counted.
  group.Add(1);
  std::string label = name;
  try {
    StartTask(std::move(name), [&group, label = std::move(label), callback = std::move(callback)] {
      LogPanics(label, callback);
      group.Done();
    });
  } catch (...) {
    // If starting the thread throws, the count is given back so the group's waiters are not left
    // waiting.
    group.Done();
    throw;
  }
}

void GoWaitGroupRetry(sync::WaitGroup& group, std::string name, RetryConfig config, RetryCallback callback) {
  std::string label = name;
  GoWaitGroup(group, std::move(name),
              [label = std::move(label), config = std::move(config), callback = std::move(callback)] {
                Retry(label, config, callback);
              });
}

void GoRetry(std::string name, RetryConfig config, RetryCallback callback) {
  std::string label = name;
  Go(std::move(name), [label = std::move(label), config = std::move(config), callback = std::move(callback)] {
    Retry(label, config, callback);
  });
}

}  // namespace corvantis::safefunc
