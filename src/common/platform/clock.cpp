// The real clock, the same on every platform: the standard clocks and the sync package's waits.
#include "common/platform/clock.h"

namespace corvantis::platform {

std::chrono::system_clock::time_point Clock::Now() { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point Clock::SteadyNow() { return std::chrono::steady_clock::now(); }

int Clock::Wait(sync::Select& sel, std::chrono::steady_clock::time_point deadline) {
  sel.Deadline(deadline);
  return sel.Wait();
}

bool Clock::WaitUntil(const sync::Signal& s, std::chrono::steady_clock::time_point deadline) {
  sync::Select sel;
  sel.OnSignal(s);
  return Wait(sel, deadline) != sync::Select::kTimedOut;
}

bool Clock::WaitFor(const sync::Signal& s, std::chrono::nanoseconds limit) {
  return WaitUntil(s, After(limit));
}

void Clock::Sleep(std::chrono::nanoseconds d) {
  sync::Select sel;
  (void)Wait(sel, After(d));
}

std::chrono::steady_clock::time_point Clock::After(std::chrono::nanoseconds d) {
  using Point = std::chrono::steady_clock::time_point;
  const Point now = SteadyNow();
  if (d <= std::chrono::nanoseconds::zero()) return now + d;
  return d > Point::max() - now ? Point::max() : now + std::chrono::duration_cast<Point::duration>(d);
}

const std::shared_ptr<Clock>& RealClock() {
  static const auto* clock = new std::shared_ptr<Clock>(std::make_shared<Clock>());
  return *clock;
}

}  // namespace corvantis::platform
