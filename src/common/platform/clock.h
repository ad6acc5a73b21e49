// The clock the agent's components read, and local wall-clock text for log lines.
//
// Components that keep time (the module supervisor's heartbeats, silence, back-off and kill deadlines)
// take a Clock rather than reading the system's clocks, so a test can hand them one that it moves
// itself and need not wait for real time to pass. RealClock() is the process-wide one they use
// otherwise.
#pragma once

#include <chrono>
#include <string>

namespace corvantis::platform {

// A source of time. Every operation may be called from any task.
class Clock {
 public:
  virtual ~Clock() = default;

  // The wall-clock time now.
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // The monotonic time now: for durations and deadlines.
  virtual std::chrono::steady_clock::time_point SteadyNow() const = 0;

  // For a task that waits on the system (a wait of its own kind, with a deadline of the real steady
  // clock) until `deadline` of this clock: the real moment by which it is to wake and look at
  // SteadyNow() again. The real clock: `deadline` itself. A clock that a test moves returns a moment
  // soon after the real now while `deadline` lies ahead of it, so such a waiter notices each move.
  virtual std::chrono::steady_clock::time_point WakeBy(
      std::chrono::steady_clock::time_point deadline) const = 0;
};

// The system's clocks; lives for the whole process.
const Clock& RealClock();

// "2026/12/15 01:43:23": local date and time, no sub-second part, no zone.
std::string LocalDateTimeText(std::chrono::system_clock::time_point t);

// "2026-12-15 07:43:23.5 +0100 CET": local date and time with the fraction of a second (trailing zeros
// dropped, none when zero), the numeric zone offset and the zone's abbreviation.
std::string LocalTimeText(std::chrono::system_clock::time_point t);

}  // namespace corvantis::platform
