/*
 * Turns each end of a child into a restart delay: a stable run resets the quick count and uses
 * exponent 0, and a quick run or a failed start goes through quick.
 */
#include "tessary/module/restart_policy.h"

#include "common/timeout/delay.h"

namespace corvantis::tessary::module {

RestartDecision RestartPolicy::ChildEnded(Clock::time_point startedAt,
                                          std::optional<Clock::time_point> lastMessageAt) {
  if (lastMessageAt && *lastMessageAt - startedAt >= options_.StablePeriod) {
    quickInRow_ = 0;
    return RestartDecision{.Delay = timeout::Delay(options_.Base, 0, options_.Splay, options_.Max)};
  }
  return quick();
}

RestartDecision RestartPolicy::StartFailed() { return quick(); }

RestartDecision RestartPolicy::quick() {
  // The delay's exponent is the count less one, so the third quick restart in a row uses 2 and,
  // with WarnFrom 3, warns.
  if (quickInRow_ < (1 << 20)) ++quickInRow_;  // the delay has long reached Max
  return RestartDecision{
      .Delay = timeout::Delay(options_.Base, quickInRow_ - 1, options_.Splay, options_.Max),
      .QuickInRow = quickInRow_,
      .Warn = quickInRow_ >= options_.WarnFrom};
}

}  // namespace corvantis::tessary::module
