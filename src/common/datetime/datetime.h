// Date-times as they travel in JSON: between the agent and its modules, to and from the intake service,
// in the Kubernetes API and in module manifests. Every package reads and writes them here.
//
// A Time is an instant in UTC with nanosecond resolution covering all of RFC 3339's four-digit years,
// 0001-01-01T00:00:00Z to 9999-12-31T23:59:59.999999999Z. The default value is the first of them, the
// zero date-time, which stands for "no time given" (a registration without an expiry, an API object
// without a timestamp). Times are plain values: copy them and use them from any task.
//
// Text form (Format): always UTC with "Z", the fraction of a second only when it is not zero and without
// trailing zeros:
//   2026-03-01T12:00:00Z, 2026-03-01T12:00:00.5Z, 0001-01-01T00:00:00Z.
//
// Reading (Parse) accepts what RFC 3339 allows, with these decisions:
//   - "T" or "t" between date and time, "Z" or "z" for UTC, or a numeric offset "+hh:mm"/"-hh:mm" with
//     hours 00..23 and minutes 00..59 ("+24:00" is refused);
//   - a fraction of a second of one to nine digits (nanoseconds; more digits are refused rather than
//     silently cut);
//   - seconds 00..59: a leap second ":60" is refused, as the services that write these texts never
//     produce one and reading it as the next second would give two texts one instant;
//   - an instant outside years 0001..9999 once the offset is applied is refused.
// Errors read "parsing time \"<text>\": <reason>".
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace corvantis::datetime {

class Time {
 public:
  // The zero date-time, 0001-01-01T00:00:00Z.
  constexpr Time() = default;

  static constexpr Time Zero() { return Time(); }
  // 9999-12-31T23:59:59.999999999Z, the last instant a Time holds.
  static constexpr Time Max() { return Time(kMaxSeconds, 999'999'999); }

  // The instant `seconds` after 1970-01-01T00:00:00Z plus `nanos` (any value; carried into the seconds),
  // held within [Zero(), Max()]: an instant outside them gives the nearer end.
  static Time FromUnix(int64_t seconds, int64_t nanos);
  // A clock reading; always within range on this platform, saturating elsewhere.
  static Time FromTimePoint(std::chrono::system_clock::time_point t);
  // The system clock now.
  static Time Now();

  bool IsZero() const { return *this == Time(); }
  int64_t UnixSeconds() const { return seconds_; }
  int32_t Nanos() const { return nanos_; }

  // The instant as a clock reading; a Time beyond what the clock holds gives its nearest end.
  std::chrono::system_clock::time_point ToTimePoint() const;

  // This instant moved by `d`, saturating at Zero() and Max().
  Time Add(std::chrono::nanoseconds d) const;
  // This instant minus `other`, saturating at the range of std::chrono::nanoseconds (about 292 years
  // either way), so that any two Times give a usable duration.
  std::chrono::nanoseconds Sub(Time other) const;

  friend constexpr auto operator<=>(const Time&, const Time&) = default;

 private:
  static constexpr int64_t kZeroSeconds = -62'135'596'800;  // 0001-01-01T00:00:00Z
  static constexpr int64_t kMaxSeconds = 253'402'300'799;   // 9999-12-31T23:59:59Z

  constexpr Time(int64_t seconds, int32_t nanos) : seconds_(seconds), nanos_(nanos) {}

  int64_t seconds_ = kZeroSeconds;  // whole seconds since 1970-01-01T00:00:00Z
  int32_t nanos_ = 0;               // 0..999'999'999
};

// The RFC 3339 text of `t` in UTC (see above).
std::string Format(Time t);

// Reads an RFC 3339 date-time (see above for what is accepted).
std::expected<Time, Error> Parse(std::string_view text);

}  // namespace corvantis::datetime
