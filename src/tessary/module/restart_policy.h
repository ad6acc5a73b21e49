// RestartPolicy: how long a module's supervisor waits before it starts the module's program again after
// it ended on its own, and when that deserves a warning.
//
// A run of the program is stable when the program was still talking StablePeriod after its start: its
// last message came at least that long after the start. Anything else (it never spoke, or it spoke and
// ended soon after) is a quick run, and the restart after it a quick restart. Quick restarts in a row
// wait longer and longer: Base, then twice that, doubling up to Max, each spread by Splay. A stable run
// ends the series: the restart after it waits Base again. One message alone does not end it, so a
// program that says one thing and then dies cannot make its supervisor restart it ten times a second.
// From the WarnFrom-th quick restart in a row on, each one is worth a warning.
//
//   RestartPolicy restarts(options);
//   const RestartDecision next = restarts.ChildEnded(startedAt, lastMessageAt);
//   if (next.Warn) ...; startAgainAfter(next.Delay);
//
// A pure policy: it keeps only the count of quick restarts in a row and is told every time it judges by;
// the spread is drawn from the process-wide generator (none with Splay 0). Not for concurrent use: the
// module's event loop owns one.
#pragma once

#include <chrono>
#include <optional>

namespace corvantis::tessary::module {

struct RestartPolicyOptions {
  std::chrono::nanoseconds Base = std::chrono::milliseconds(100);
  double Splay = 0.25;
  std::chrono::nanoseconds Max = std::chrono::seconds(30);
  std::chrono::nanoseconds StablePeriod = std::chrono::seconds(10);
  int WarnFrom = 3;
};

struct RestartDecision {
  std::chrono::nanoseconds Delay{};  // before the next start
  int QuickInRow = 0;                // quick restarts in a row, this one included; 0 after a stable run
  bool Warn = false;                 // QuickInRow has reached WarnFrom
};

class RestartPolicy {
 public:
  using Clock = std::chrono::steady_clock;

  explicit RestartPolicy(RestartPolicyOptions options) : options_(options) {}

  // The program started at `startedAt` has ended on its own; it last spoke at `lastMessageAt` (none when
  // it never spoke).
  RestartDecision ChildEnded(Clock::time_point startedAt, std::optional<Clock::time_point> lastMessageAt);
  // A start failed before any program ran: a quick restart.
  RestartDecision StartFailed();

 private:
  RestartDecision quick();

  const RestartPolicyOptions options_;
  int quickInRow_ = 0;
};

}  // namespace corvantis::tessary::module
