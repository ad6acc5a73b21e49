/*
 * Formats a system_clock time point as local wall-clock text on POSIX, using the reentrant
 * localtime_r, so the calls share no static broken-down time. One form is slash-separated with
 * whole seconds only. The other is dash-separated, adds trailing-zero-trimmed nanoseconds, then a
 * numeric UTC offset and the zone abbreviation.
 */
#include "common/platform/clock.h"

#include <fmt/format.h>
#include <time.h>

namespace corvantis::platform {

std::string LocalDateTimeText(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string LocalTimeText(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
  // floor, not truncation, keeps the fraction non-negative before the epoch: -0.5 s gives secs -1
  // and frac 500000000.
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  const auto frac = (ns - secs).count();
  time_t tt = static_cast<time_t>(secs.time_since_epoch().count());
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string text = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                 tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Nine digits with trailing zeros dropped: frac 120000000 gives "120000000", then ".12".
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  const long offset = tm.tm_gmtoff;
  const long abs = offset < 0 ? -offset : offset;
  // tm_gmtoff is seconds east of UTC: -16200 gives abs 16200, so 4 hours and 30 minutes, written "
  // -0430".
  text += fmt::format(" {}{:02d}{:02d}", offset < 0 ? '-' : '+', abs / 3600, abs % 3600 / 60);
  text += " ";
  text += tm.tm_zone != nullptr ? tm.tm_zone : "";
  return text;
}

}  // namespace corvantis::platform
