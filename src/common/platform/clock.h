// The clock: the time of day, the monotonic time every deadline is measured on, timed waits, and the
// local wall-clock texts of log lines.
//
// Components that wait for a time (the registrar, the retry loop, the file poller) take a Clock rather
// than reading the system's clocks, so that tests can drive them with a clock of their own that moves
// only when told to (tests/support/fake_clock.h). The Clock class itself is the real clock;
// RealClock() is the process-wide one, created once and never destroyed.
//
// A timed wait is a Select whose deadline is on this clock: Wait(sel, deadline) ends when a case of
// `sel` is taken or when SteadyNow() has reached `deadline`. Every other wait here is built on it, so a
// clock of tests overrides that one operation (and the two readings) and every wait follows it.
//
// All operations are safe from any task.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "common/sync/select.h"
#include "common/sync/signal.h"

namespace corvantis::platform {

class Clock {
 public:
  virtual ~Clock() = default;

  // The time of day.
  virtual std::chrono::system_clock::time_point Now();
  // The monotonic time deadlines are measured on.
  virtual std::chrono::steady_clock::time_point SteadyNow();
  // Waits as sel.Wait() does, with `deadline` on this clock as the Select's deadline: the index of the
  // case taken, or sync::Select::kTimedOut when the deadline came first. A ready case wins over a
  // deadline that has passed. `sel` must have no deadline of its own.
  virtual int Wait(sync::Select& sel, std::chrono::steady_clock::time_point deadline);

  // Blocks until `s` is raised or `deadline` has come; true when it is raised.
  bool WaitUntil(const sync::Signal& s, std::chrono::steady_clock::time_point deadline);
  // Blocks until `s` is raised or `limit` has passed; true when it is raised.
  bool WaitFor(const sync::Signal& s, std::chrono::nanoseconds limit);
  // Blocks for `d`.
  void Sleep(std::chrono::nanoseconds d);
  // SteadyNow() plus `d`, held at the clock's far end rather than wrapping around.
  std::chrono::steady_clock::time_point After(std::chrono::nanoseconds d);
};

// The process-wide real clock. Held by every component that was given no other clock; never destroyed,
// so a task that outlives its owner may still use it.
const std::shared_ptr<Clock>& RealClock();

// "2026/12/15 01:43:23": local date and time, no sub-second part, no zone.
std::string LocalDateTimeText(std::chrono::system_clock::time_point t);

// "2026-12-15 07:43:23.5 +0100 CET": local date and time with the fraction of a second (trailing zeros
// dropped, none when zero), the numeric zone offset and the zone's abbreviation.
std::string LocalTimeText(std::chrono::system_clock::time_point t);

}  // namespace corvantis::platform
