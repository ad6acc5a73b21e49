// Local wall-clock text for log lines.
#pragma once

#include <chrono>
#include <string>

namespace corvantis::platform {

// "2026/12/15 01:43:23": local date and time, no sub-second part, no zone.
std::string LocalDateTimeText(std::chrono::system_clock::time_point t);

// "2026-12-15 07:43:23.5 +0100 CET": local date and time with the fraction of a second (trailing zeros
// dropped, none when zero), the numeric zone offset and the zone's abbreviation.
std::string LocalTimeText(std::chrono::system_clock::time_point t);

}  // namespace corvantis::platform
