#include "common/k8s/quantity.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <utility>

namespace corvantis::k8s {
namespace {

using int128 = __int128;

// Significant digits held. Two held numbers add without overflowing 128 bits, and the 64-bit range
// (19 digits) with nanoscale fractions fits with room to spare.
constexpr int kDigits = 37;
constexpr int128 Pow10(int n) { return n == 0 ? 1 : 10 * Pow10(n - 1); }
constexpr int128 kLimit = Pow10(kDigits);  // |num| stays below this

// Beyond these the value is far outside every unit: the scale is held within them.
constexpr int64_t kMaxExponent = 1'000'000;
constexpr int64_t kMaxScale = 4 * kMaxExponent;

int128 Abs(int128 a) { return a < 0 ? -a : a; }

int DigitCount(int128 a) {
  int n = 0;
  for (a = Abs(a); a != 0; a /= 10) ++n;
  return n;
}

// a * 10^n for n >= 0, or nothing on overflow.
std::optional<int128> MulPow10(int128 a, int64_t n) {
  for (int64_t i = 0; i < n && a != 0; ++i) {
    if (__builtin_mul_overflow(a, 10, &a)) return std::nullopt;
  }
  return a;
}

// a / 10^n for n >= 0, rounded away from zero when anything is cut off.
int128 DivPow10RoundUp(int128 a, int64_t n) {
  const bool negative = a < 0;
  bool cut = false;
  for (int64_t i = 0; i < n && a != 0; ++i) {
    if (a % 10 != 0) cut = true;
    a /= 10;
  }
  if (cut) a += negative ? -1 : 1;
  return a;
}

struct Suffix {
  std::string_view text;
  int exp10;
  int exp2;
};

constexpr std::array<Suffix, 16> kSuffixes = {{
    {"", 0, 0},
    {"n", -9, 0},
    {"u", -6, 0},
    {"m", -3, 0},
    {"k", 3, 0},
    {"M", 6, 0},
    {"G", 9, 0},
    {"T", 12, 0},
    {"P", 15, 0},
    {"E", 18, 0},
    {"Ki", 0, 10},
    {"Mi", 0, 20},
    {"Gi", 0, 30},
    {"Ti", 0, 40},
    {"Pi", 0, 50},
    {"Ei", 0, 60},
}};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The powers of ten and two a suffix stands for; nothing when it is not a suffix.
std::optional<std::pair<int64_t, int>> ParseSuffix(std::string_view s) {
  for (const Suffix& suf : kSuffixes) {
    if (s == suf.text) return std::pair<int64_t, int>{suf.exp10, suf.exp2};
  }
  if (s.size() < 2 || (s[0] != 'e' && s[0] != 'E')) return std::nullopt;
  size_t i = 1;
  bool negative = false;
  if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  int64_t exp = 0;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return std::nullopt;
    exp = std::min(exp * 10 + (s[i] - '0'), kMaxExponent);
  }
  return std::pair<int64_t, int>{negative ? -exp : exp, 0};
}

}  // namespace

Quantity Quantity::Make(int128 num, int64_t scale) {
  while (Abs(num) >= kLimit) {
    num = DivPow10RoundUp(num, 1);
    --scale;
  }
  while (num != 0 && num % 10 == 0) {
    num /= 10;
    --scale;
  }
  if (num == 0) scale = 0;
  return Quantity(num, static_cast<int32_t>(std::clamp(scale, -kMaxScale, kMaxScale)));
}

std::expected<Quantity, Error> Quantity::Parse(std::string_view text) {
  auto invalid = [&] { return Fail(fmt::format("invalid quantity \"{}\"", text)); };

  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

  // The first kDigits significant digits are kept; later ones only move the decimal point (in the
  // integer part) or round the last kept digit up (when any of them is not zero).
  int128 num = 0;
  int digits = 0, kept = 0;
  int64_t scale = 0;
  bool seen_point = false, cut = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.' && !seen_point) {
      seen_point = true;
      continue;
    }
    if (!IsDigit(c)) break;
    ++digits;
    if (kept < kDigits) {
      num = num * 10 + (c - '0');
      if (num != 0) ++kept;
      if (seen_point) ++scale;
    } else {
      if (c != '0') cut = true;
      if (!seen_point) --scale;
    }
  }
  if (digits == 0) return invalid();
  if (cut) ++num;

  auto suffix = ParseSuffix(text.substr(i));
  if (!suffix) return invalid();
  auto [exp10, exp2] = *suffix;
  scale -= exp10;
  if (exp2 > 0) {
    // A product of at most 38 digits fits in 128 bits; round away digits the power of two has no room
    // for (only texts of more than 18 significant digits with "Ei" come here).
    const int128 power = int128(1) << exp2;
    while (DigitCount(num) + DigitCount(power) > 38) {
      num = DivPow10RoundUp(num, 1);
      --scale;
    }
    num *= power;
  }
  return Make(negative ? -num : num, scale);
}

Quantity Quantity::Add(const Quantity& other) const {
  if (other.num_ == 0) return *this;
  if (num_ == 0) return other;
  // Bring both to the finer scale as far as the coarser number has room for; round the finer number
  // for the rest.
  const Quantity& fine = scale_ >= other.scale_ ? *this : other;
  const Quantity& coarse = scale_ >= other.scale_ ? other : *this;
  const int64_t shift = int64_t(fine.scale_) - coarse.scale_;
  const int64_t up = std::min<int64_t>(shift, kDigits - DigitCount(coarse.num_));
  const int128 a = *MulPow10(coarse.num_, up);  // below 10^37
  const int128 b = DivPow10RoundUp(fine.num_, shift - up);
  return Make(a + b, int64_t(coarse.scale_) + up);
}

int64_t Quantity::ScaledValue(int exp10) const {
  // value / 10^exp10 = num_ * 10^-(scale_ + exp10)
  const int64_t shift = int64_t(scale_) + exp10;
  constexpr int128 kBeyond = int128(std::numeric_limits<int64_t>::max()) + 1;
  int128 result;
  if (shift <= 0) {
    auto up = MulPow10(num_, -shift);
    result = up ? *up : (num_ < 0 ? -kBeyond - 1 : kBeyond);
  } else {
    result = DivPow10RoundUp(num_, shift);
  }
  if (result > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (result < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(result);
}

bool operator==(const Quantity& a, const Quantity& b) { return a.num_ == b.num_ && a.scale_ == b.scale_; }

}  // namespace corvantis::k8s
