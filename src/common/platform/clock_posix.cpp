#include "common/platform/clock.h"

#include <fmt/format.h>
#include <time.h>

namespace corvantis::platform {

std::chrono::system_clock::time_point Clock::Now() { return std::chrono::system_clock::now(); }

std::chrono::steady_clock::time_point Clock::SteadyNow() { return std::chrono::steady_clock::now(); }

int Clock::Wait(sync::Select& sel, std::chrono::steady_clock::time_point deadline) {
  sel.Deadline(deadline);
  return sel.Wait();
}

std::chrono::steady_clock::time_point Clock::SystemDeadline(std::chrono::steady_clock::time_point deadline) {
  return deadline;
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

std::string LocalDateTimeText(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string LocalTimeText(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  const auto frac = (ns - secs).count();
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string text = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  const long offset = tm.tm_gmtoff;
  const long abs = offset < 0 ? -offset : offset;
  text += fmt::format(" {}{:02d}{:02d}", offset < 0 ? '-' : '+', abs / 3600, abs % 3600 / 60);
  text += " ";
  text += tm.tm_zone != nullptr ? tm.tm_zone : "";
  return text;
}

}  // namespace corvantis::platform
