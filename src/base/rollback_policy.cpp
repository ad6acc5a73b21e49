/*
 * Judges a watched executable: AfterRun counts failures only for runs ending inside Grace, then
 * defers to While, which keeps watching until Grace passes and then rolls back or passes.
 */
#include "base/rollback_policy.h"

#include <fmt/format.h>

#include "common/log/log.h"

namespace corvantis::base {

Decision RollbackPolicy::AfterRun(WatchState& state, const RunEnd& end, datetime::Time now) const {
  // Only what happens within the grace period counts.
  if (now.Sub(state.Since) >= Grace) return While(state, now);
  if (!end.failed) {
    state.Failures = 0;
    return While(state, now);
  }
  ++state.Failures;
  // With the default of 3, the third failure in a row inside Grace rolls back.
  if (state.Failures >= FailuresInARow) {
    return {Verdict::kRollBack, fmt::format("{}, {} failures in a row", end.what, state.Failures)};
  }
  return While(state, now);
}

Decision RollbackPolicy::While(const WatchState& state, datetime::Time now) const {
  if (now.Sub(state.Since) < Grace) return {};
  // A missing check-in counts only when the previous agent had one.
  if (!state.CheckedIn && state.PreviousCheckedIn) {
    return {Verdict::kRollBack,
            fmt::format("no successful check-in within {} of its first start", log::DurationText(Grace))};
  }
  return {Verdict::kPassed, ""};
}

}  // namespace corvantis::base
