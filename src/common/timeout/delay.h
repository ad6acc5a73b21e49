// The shared back-off formula: exponential growth from a base, a ceiling, and a random spread.
#pragma once

#include <chrono>

namespace corvantis::timeout {

// The back-off delay after `tries` delayed failures (negative counts as 0):
//   w = base × 2^tries in double precision, at most `max`;
//   r = splayPercent × w truncated to whole nanoseconds;
//   result = w truncated + a uniform draw from [0, r) (nothing when r is 0) − r/2 (integer division).
// So the result lies in [w − r/2, w + r/2); with splayPercent 0 it is exactly w. `splayPercent` is a
// fraction such as 0.25, between 0 and 1. Draws come from the process-wide generator (random.h).
// Safe from any task.
std::chrono::nanoseconds Delay(std::chrono::nanoseconds base, int tries, double splayPercent,
                               std::chrono::nanoseconds max);

}  // namespace corvantis::timeout
