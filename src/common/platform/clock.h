// Local wall-clock text for log lines.
#pragma once

#include <chrono>
#include <string>

namespace corvantis::platform {

// "2026/12/15 01:43:23": local date and time, no sub-second part, no zone.
std::string LocalDateTimeText(std::chrono::system_clock::time_point t);

}  // namespace corvantis::platform
