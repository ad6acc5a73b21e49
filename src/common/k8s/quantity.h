// Kubernetes resource quantities ("250m", "64Mi", "100M", "1.5Gi", "12e3", "-0.5"), held exactly.
//
// A Quantity is the exact number its text denotes: a signed integer `num` times 10^-scale. Binary suffixes
// (Ki, Mi, Gi, Ti, Pi, Ei) are exact powers of two and decimal ones (n, u, m, k, M, G, T, P, E) and
// exponents (e3, E-2) powers of ten, so parsing and adding never round. Rounding happens only when a
// caller asks for a whole number of some unit (ScaledValue), and then it rounds up, away from zero, so
// a fraction of a unit is never lost.
//
// The grammar accepted is the API server's:
//   quantity := [sign] number [suffix]
//   number   := digits | digits "." | digits "." digits | "." digits
//   suffix   := "" | n | u | m | k | M | G | T | P | E | Ki | Mi | Gi | Ti | Pi | Ei | (e|E) [sign] digits
//
// Quantities are plain values; no operation keeps state, so any task may use them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace corvantis::k8s {

class Quantity {
 public:
  // Zero.
  Quantity() = default;

  // Parses the text of a quantity. Errors name the text: `invalid quantity "12x"`, or
  // `quantity "1e99" is too large` when it cannot be held exactly.
  static std::expected<Quantity, Error> Parse(std::string_view text);

  // The exact sum of two quantities; an error only when the sum is too large to hold exactly.
  std::expected<Quantity, Error> Add(const Quantity& other) const;

  // The quantity in units of 10^exp10, rounded up (away from zero) to a whole number: ScaledValue(-3)
  // gives thousandths (millicores), ScaledValue(0) whole units (bytes), ScaledValue(3) thousands.
  // A result beyond the 64-bit range is clamped to it.
  int64_t ScaledValue(int exp10) const;

  bool IsZero() const { return num_ == 0; }
  friend bool operator==(const Quantity& a, const Quantity& b);

 private:
  Quantity(__int128 num, int scale) : num_(num), scale_(scale) {}

  // value = num_ * 10^-scale_, kept with the smallest scale >= 0 that holds it exactly.
  __int128 num_ = 0;
  int scale_ = 0;
};

}  // namespace corvantis::k8s
