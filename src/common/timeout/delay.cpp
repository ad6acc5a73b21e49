/*
 * Computes one back-off delay: base doubled per try, capped at max, then spread at random around
 * that value.
 */
#include "common/timeout/delay.h"

#include <cmath>
#include <cstdint>

#include "common/timeout/random.h"

namespace corvantis::timeout {

std::chrono::nanoseconds Delay(std::chrono::nanoseconds base, int tries, double splayPercent,
                               std::chrono::nanoseconds max) {
  const int e = tries < 0 ? 0 : tries;
  // ldexp saturates to infinity for huge exponents, which the ceiling then catches.
  double w = std::ldexp(static_cast<double>(base.count()), e);
  if (w > static_cast<double>(max.count())) w = static_cast<double>(max.count());
  // Example: base 100 ms, tries 3, splay 0.25, max 10 s gives w 800 ms, r 200 ms and a result in
  // [700, 900) ms.
  const auto r = static_cast<int64_t>(splayPercent * w);
  int64_t result = static_cast<int64_t>(w);
  if (r > 0) result += RandInt63n(r);
  result -= r / 2;
  return std::chrono::nanoseconds(result);
}

}  // namespace corvantis::timeout
