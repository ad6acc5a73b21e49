/*
 * Implements a manual test clock: Now and SteadyNow add the elapsed time, which only Advance
 * moves, to fixed starting points. Wait registers a Timer holding a fresh signal and adds that
 * signal as one more case to the caller's Select. Advance raises the signals of the timers that
 * have fallen due. Waiting, NextDeadline and the helpers built on them count only timers whose
 * signal has a blocked waiter, and all of this state sits under mu_.
 */
#include "support/fake_clock.h"

#include <algorithm>
#include <thread>
#include <utility>

namespace corvantis::testsupport {

using namespace std::chrono;

FakeClock::FakeClock()
    : wallStart_(floor<seconds>(system_clock::now())), steadyStart_(steady_clock::time_point(hours(24))) {}

system_clock::time_point FakeClock::Now() {
  std::lock_guard lock(mu_);
  return wallStart_ + duration_cast<system_clock::duration>(elapsed_);
}

steady_clock::time_point FakeClock::SteadyNow() {
  std::lock_guard lock(mu_);
  return steadyStart_ + elapsed_;
}

int FakeClock::Wait(sync::Select& sel, steady_clock::time_point deadline) {
  std::shared_ptr<sync::Signal> fired;
  {
    std::lock_guard lock(mu_);
    // Only a deadline still ahead gets a timer; a deadline equal to now counts as having come.
    if (deadline > steadyStart_ + elapsed_) {
      fired = std::make_shared<sync::Signal>();
      timers_.push_back(Timer{deadline, fired});
    }
  }
  if (!fired) {
    // The deadline has come: a ready case is taken, else the wait times out at once.
    sel.Deadline(steady_clock::time_point::min());
    return sel.Wait();
  }
  const int timer = sel.OnSignal(*fired);
  const int got = sel.Wait();
  {
    std::lock_guard lock(mu_);
    // Advance may already have erased this timer; matching by the shared signal leaves the timers
    // of other waits alone.
    std::erase_if(timers_, [&](const Timer& t) { return t.fired == fired; });
  }
  // When the taken case is the timer's own index, the clock ended the wait, so it is reported as a
  // time-out.
  return got == timer ? sync::Select::kTimedOut : got;
}

void FakeClock::Advance(nanoseconds d) {
  std::vector<std::shared_ptr<sync::Signal>> due;
  {
    std::lock_guard lock(mu_);
    // A negative step is clamped to zero, so time never runs backwards.
    elapsed_ += std::max(d, nanoseconds::zero());
    const auto now = steadyStart_ + elapsed_;
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->deadline <= now) {
        due.push_back(std::move(it->fired));
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Raising outside the lock lets the woken waits take mu_ straight away to erase their timers.
  for (const auto& s : due) s->Raise();
}

size_t FakeClock::Waiting() {
  std::lock_guard lock(mu_);
  // A timer whose Select is not yet blocked is not counted, for example a wait just registered
  // that has not reached Select::Wait.
  return static_cast<size_t>(
      std::count_if(timers_.begin(), timers_.end(), [](const Timer& t) { return t.fired->Blocked() > 0; }));
}

bool FakeClock::AwaitWaiting(size_t n, milliseconds limit) {
  const auto end = steady_clock::now() + limit;
  while (Waiting() < n) {
    if (steady_clock::now() > end) return false;
    std::this_thread::sleep_for(100us);
  }
  return true;
}

std::optional<steady_clock::time_point> FakeClock::NextDeadline() {
  std::lock_guard lock(mu_);
  std::optional<steady_clock::time_point> next;
  for (const auto& t : timers_) {
    if (t.fired->Blocked() > 0 && (!next || t.deadline < *next)) next = t.deadline;
  }
  return next;
}

std::optional<nanoseconds> FakeClock::NextWait(milliseconds limit) {
  if (!AwaitWaiting(1, limit)) return std::nullopt;
  auto next = NextDeadline();
  if (!next) return std::nullopt;
  return *next - SteadyNow();
}

}  // namespace corvantis::testsupport
