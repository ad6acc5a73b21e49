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

constexpr int128 kMax128 = std::numeric_limits<int128>::max();

// a * b, or nothing when the product does not fit.
std::optional<int128> MulChecked(int128 a, int128 b) {
  int128 r;
  if (__builtin_mul_overflow(a, b, &r)) return std::nullopt;
  return r;
}

std::optional<int128> AddChecked(int128 a, int128 b) {
  int128 r;
  if (__builtin_add_overflow(a, b, &r)) return std::nullopt;
  return r;
}

// a * 10^n for n >= 0, or nothing on overflow.
std::optional<int128> MulPow10(int128 a, int n) {
  for (int i = 0; i < n && a != 0; ++i) {
    auto next = MulChecked(a, 10);
    if (!next) return std::nullopt;
    a = *next;
  }
  return a;
}

// a / 10^n for n >= 0, rounded away from zero when anything is cut off.
int128 DivPow10RoundUp(int128 a, int n) {
  const bool negative = a < 0;
  bool cut = false;
  for (int i = 0; i < n && a != 0; ++i) {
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

// The powers of ten and two a suffix stands for; nothing when it is not a suffix. Exponents beyond any
// sensible size are refused here so that the arithmetic below stays bounded.
std::optional<std::pair<int, int>> ParseSuffix(std::string_view s) {
  for (const Suffix& suf : kSuffixes) {
    if (s == suf.text) return std::pair{suf.exp10, suf.exp2};
  }
  if (s.size() < 2 || (s[0] != 'e' && s[0] != 'E')) return std::nullopt;
  size_t i = 1;
  bool negative = false;
  if (s[i] == '+' || s[i] == '-') negative = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  int exp = 0;
  for (; i < s.size(); ++i) {
    if (!IsDigit(s[i])) return std::nullopt;
    exp = exp * 10 + (s[i] - '0');
    if (exp > 1000) return std::nullopt;
  }
  return std::pair{negative ? -exp : exp, 0};
}

}  // namespace

std::expected<Quantity, Error> Quantity::Parse(std::string_view text) {
  auto invalid = [&] { return Fail(fmt::format("invalid quantity \"{}\"", text)); };
  auto too_large = [&] { return Fail(fmt::format("quantity \"{}\" is too large", text)); };

  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';

  int128 num = 0;
  int digits = 0;
  int frac_digits = 0;
  bool seen_point = false;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.' && !seen_point) {
      seen_point = true;
      continue;
    }
    if (!IsDigit(c)) break;
    ++digits;
    if (seen_point) ++frac_digits;
    auto next = MulChecked(num, 10);
    if (!next || !(next = AddChecked(*next, c - '0'))) return too_large();
    num = *next;
  }
  if (digits == 0) return invalid();

  auto suffix = ParseSuffix(text.substr(i));
  if (!suffix) return invalid();
  auto [exp10, exp2] = *suffix;

  if (exp2 > 0) {
    auto shifted = MulChecked(num, int128(1) << exp2);
    if (!shifted) return too_large();
    num = *shifted;
  }
  int scale = frac_digits - exp10;
  if (scale < 0) {
    auto scaled = MulPow10(num, -scale);
    if (!scaled) return too_large();
    num = *scaled;
    scale = 0;
  }
  // Keep the smallest scale, so that equal quantities compare equal and sums stay small.
  while (scale > 0 && num % 10 == 0) {
    num /= 10;
    --scale;
  }
  if (num == 0) scale = 0;
  return Quantity(negative ? -num : num, scale);
}

std::expected<Quantity, Error> Quantity::Add(const Quantity& other) const {
  int scale = std::max(scale_, other.scale_);
  auto a = MulPow10(num_, scale - scale_);
  auto b = MulPow10(other.num_, scale - other.scale_);
  std::optional<int128> sum;
  if (a && b) sum = AddChecked(*a, *b);
  if (!sum) return Fail("sum of quantities is too large");
  int128 n = *sum;
  while (scale > 0 && n % 10 == 0) {
    n /= 10;
    --scale;
  }
  if (n == 0) scale = 0;
  return Quantity(n, scale);
}

int64_t Quantity::ScaledValue(int exp10) const {
  // value / 10^exp10 = num_ * 10^-(scale_ + exp10)
  int shift = scale_ + exp10;
  int128 result;
  if (shift <= 0) {
    auto up = MulPow10(num_, -shift);
    result = up ? *up : (num_ < 0 ? -kMax128 : kMax128);
  } else {
    result = DivPow10RoundUp(num_, shift);
  }
  if (result > std::numeric_limits<int64_t>::max()) return std::numeric_limits<int64_t>::max();
  if (result < std::numeric_limits<int64_t>::min()) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(result);
}

bool operator==(const Quantity& a, const Quantity& b) { return a.num_ == b.num_ && a.scale_ == b.scale_; }

}  // namespace corvantis::k8s
