// Test-only shortenings of the programs' fixed durations, read from the environment at start. The
// whole-program tests set them to run a back-off, a grace period or a silence limit in milliseconds; an
// operator never needs them, and a variable that is unset or holds anything but a positive whole
// number changes nothing.
#pragma once

#include <chrono>
#include <optional>

namespace corvantis::bootstrap {

// The positive whole number of milliseconds in the environment variable `variable`, or nothing.
std::optional<std::chrono::milliseconds> TestMillis(const char* variable);

}  // namespace corvantis::bootstrap
