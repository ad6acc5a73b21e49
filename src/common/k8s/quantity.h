// Kubernetes resource quantities ("250m", "64Mi", "100M", "1.5Gi", "12e3", "-0.5").
//
// A Quantity is a decimal number: a signed integer `num` of at most 37 digits times 10^-scale. Binary
// suffixes (Ki, Mi, Gi, Ti, Pi, Ei) are powers of two and decimal ones (n, u, m, k, M, G, T, P, E) and
// exponents (e3, E-2) powers of ten. Every quantity the cluster writes for a resource fits in 37 digits,
// so parsing and adding such quantities never round. A text with more significant digits, or a sum
// that needs more, is rounded away from zero at its 37th digit rather than refused; ScaledValue rounds
// the same way, so a fraction of a unit is never lost. A quantity beyond the 64-bit range parses and
// adds like any other and gives the range's end from ScaledValue, as the cluster itself caps such
// values.
//
// The grammar accepted is the API server's:
//   quantity := [sign] number [suffix]
//   number   := digits | digits "." | digits "." digits | "." digits
//   suffix   := "" | n | u | m | k | M | G | T | P | E | Ki | Mi | Gi | Ti | Pi | Ei | (e|E) [sign] digits
// Exponents beyond a million are read as a million: the value is far outside any unit either way.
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

  // Parses the text of a quantity; only text outside the grammar fails: `invalid quantity "12x"`.
  static std::expected<Quantity, Error> Parse(std::string_view text);

  // The sum of two quantities, exact while it fits in 37 digits (see above).
  Quantity Add(const Quantity& other) const;

  // The quantity in units of 10^exp10, rounded up (away from zero) to a whole number: ScaledValue(-3)
  // gives thousandths (millicores), ScaledValue(0) whole units (bytes), ScaledValue(3) thousands.
  // A result beyond the 64-bit range is clamped to it.
  int64_t ScaledValue(int exp10) const;

  bool IsZero() const { return num_ == 0; }
  friend bool operator==(const Quantity& a, const Quantity& b);

 private:
  Quantity(__int128 num, int32_t scale) : num_(num), scale_(scale) {}
  // The quantity num * 10^-scale, rounded to 37 digits and without trailing zeros.
  static Quantity Make(__int128 num, int64_t scale);

  // value = num_ * 10^-scale_; num_ has no trailing zeros (so equal values are equal members) and is 0
  // with scale_ 0 for zero.
  __int128 num_ = 0;
  int32_t scale_ = 0;
};

}  // namespace corvantis::k8s
