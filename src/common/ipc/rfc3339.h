// RFC 3339 date-times as they travel in JSON between the agent and its modules and the intake service.
//
// Times are instants with nanosecond resolution; the text form is always in UTC ("Z") and carries the
// fraction of a second only when it is not zero, without trailing zeros:
//   2026-03-01T12:00:00Z, 2026-03-01T12:00:00.5Z, 2026-03-01T12:00:00.000000001Z.
// Reading accepts any offset ("+02:00", "-05:30", "Z"), a fraction of up to nine digits, and the lower
// case "t" and "z" RFC 3339 allows. Instants outside what 64 bits of nanoseconds can hold around 1970
// (about the years 1678 to 2261) are refused, never wrapped.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace corvantis::ipc {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

std::string FormatRFC3339(Time t);

// Errors read "parsing time \"<text>\": <reason>".
std::expected<Time, Error> ParseRFC3339(std::string_view text);

}  // namespace corvantis::ipc
