// RollbackPolicy: when the base program gives up on an agent executable that an upgrade handed over to.
//
// After a hand-off the base program watches the new executable for a grace period from its first start.
// It rolls back when, within that period,
//   - the executable fails FailuresInARow times in a row (a non-zero exit status, a kill by a signal,
//     or the quick exit with status 0 that the updater already counts as a failure), or
//   - the whole period passes without a successful check-in of the new executable, while the agent
//     that handed over to it had one (without that there is nothing to compare with).
// A run that ends with status 0 after running normally breaks a row of failures.
//
// The policy is a pure function of the watch state and what happened; the updater keeps the state on
// disk (WatchState, upgrade_watch.h), so that a base program restarted during the watch goes on with it.
// Any task may use it.
#pragma once

#include <chrono>
#include <string>

#include "common/datetime/datetime.h"

namespace corvantis::base {

// What the base program knows about the executable under watch.
struct WatchState {
  std::string Executable{};        // the handed-over executable
  std::string Version{};           // its version, from its place in the module store; "" when unknown
  datetime::Time Since{};          // its first start
  int Failures = 0;                // failed runs in a row
  bool PreviousCheckedIn = false;  // the agent that handed over had a successful check-in
  bool CheckedIn = false;          // the executable has had a successful check-in since Since

  bool operator==(const WatchState&) const = default;
};

enum class Verdict {
  kWatching,  // go on watching
  kPassed,    // the grace period is over and the executable keeps running: the watch ends
  kRollBack,  // give the executable up (reason in the Decision)
};

struct Decision {
  Verdict verdict = Verdict::kWatching;
  std::string reason{};  // for kRollBack: what the operator reads after "Rolling back agent upgrade"

  bool operator==(const Decision&) const = default;
};

// How one run of the watched executable ended.
struct RunEnd {
  bool failed = false;  // counted as a failure (see above)
  std::string what{};   // how it failed, e.g. "exit status 1" or "signal: killed"
};

struct RollbackPolicy {
  int FailuresInARow = 3;
  std::chrono::nanoseconds Grace = std::chrono::minutes(10);

  // After a run of the watched executable that ended at `now`: counts the failure (or breaks the row)
  // in `state`, then judges.
  Decision AfterRun(WatchState& state, const RunEnd& end, datetime::Time now) const;
  // While the watched executable runs, at `now`.
  Decision While(const WatchState& state, datetime::Time now) const;
};

}  // namespace corvantis::base
