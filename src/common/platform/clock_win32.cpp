// Local time on Windows: the system's time zone information gives the offset; the zone has no
// abbreviation there, so its standard or daylight name stands in for one.
#include "common/platform/clock.h"

#include <fmt/format.h>

#include <ctime>

#include "common/platform/win32_calls.h"

namespace corvantis::platform {

namespace {

struct LocalParts {
  std::tm tm{};
  long offsetSeconds = 0;  // east of UTC
  std::string zone;
};

LocalParts Local(time_t secs) {
  LocalParts p;
  localtime_s(&p.tm, &secs);
  std::tm utc{};
  gmtime_s(&utc, &secs);
  // The offset is the local broken-down time read as if it were UTC, less the instant itself.
  std::tm local = p.tm;
  p.offsetSeconds = static_cast<long>(_mkgmtime(&local) - secs);
  TIME_ZONE_INFORMATION tz{};
  const DWORD which = GetTimeZoneInformation(&tz);
  p.zone = win32::Narrow(which == TIME_ZONE_ID_DAYLIGHT ? tz.DaylightName : tz.StandardName);
  if (p.zone.empty()) p.zone = "UTC";
  return p;
}

}  // namespace

std::string LocalDateTimeText(std::chrono::system_clock::time_point t) {
  const LocalParts p = Local(std::chrono::system_clock::to_time_t(t));
  return fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d}", p.tm.tm_year + 1900, p.tm.tm_mon + 1,
                     p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
}

std::string LocalTimeText(std::chrono::system_clock::time_point t) {
  const auto ns = std::chrono::time_point_cast<std::chrono::nanoseconds>(t);
  const auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  const auto frac = (ns - secs).count();
  const LocalParts p = Local(static_cast<time_t>(secs.time_since_epoch().count()));
  std::string text = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", p.tm.tm_year + 1900,
                                 p.tm.tm_mon + 1, p.tm.tm_mday, p.tm.tm_hour, p.tm.tm_min, p.tm.tm_sec);
  if (frac != 0) {
    std::string digits = fmt::format("{:09d}", frac);
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  const long abs = p.offsetSeconds < 0 ? -p.offsetSeconds : p.offsetSeconds;
  text +=
      fmt::format(" {}{:02d}{:02d} {}", p.offsetSeconds < 0 ? '-' : '+', abs / 3600, abs % 3600 / 60, p.zone);
  return text;
}

}  // namespace corvantis::platform
