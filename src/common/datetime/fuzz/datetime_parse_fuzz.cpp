// libFuzzer target: datetime::Parse against a model of its grammar, and the round trip through Format.
//
// The model reads the text the way the header describes, independently of the reader: the shape
// YYYY-MM-DD("T"|"t")hh:mm:ss[.f{1,9}]("Z"|"z"|("+"|"-")hh:mm), the ranges of each field (month days with
// leap years, seconds 00..59, offset hours 00..23), the instant after the offset within years
// 0001..9999; the instant is computed with the civil-calendar day count. Parse must accept exactly what
// the model accepts, at exactly the model's instant, and Format must give a text that reads back to it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/datetime/datetime.h"

namespace {

struct Instant {
  int64_t seconds;  // since 1970-01-01T00:00:00Z
  int32_t nanos;
};

// Days from 1970-01-01 to the given date of the proleptic Gregorian calendar.
int64_t DaysFromCivil(int64_t y, int64_t m, int64_t d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t yoe = y - era * 400;
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

class Model {
 public:
  explicit Model(std::string_view s) : s_(s) {}

  std::optional<Instant> Read() {
    int64_t year, month, day, hour, minute, second;
    if (!Digits(4, year) || !Take('-') || !Digits(2, month) || !Take('-') || !Digits(2, day)) return {};
    if (!Take('T') && !Take('t')) return {};
    if (!Digits(2, hour) || !Take(':') || !Digits(2, minute) || !Take(':') || !Digits(2, second)) return {};
    int32_t nanos = 0;
    if (Take('.')) {
      int n = 0;
      while (i_ < s_.size() && IsDigit(s_[i_]) && n < 10) {
        nanos = n < 9 ? nanos * 10 + (s_[i_] - '0') : nanos;
        ++i_;
        ++n;
      }
      if (n == 0 || n > 9) return {};
      for (int k = n; k < 9; ++k) nanos *= 10;
    }
    int64_t offset = 0;
    if (!Take('Z') && !Take('z')) {
      const bool minus = Take('-');
      if (!minus && !Take('+')) return {};
      int64_t oh, om;
      if (!Digits(2, oh) || !Take(':') || !Digits(2, om) || oh > 23 || om > 59) return {};
      offset = (oh * 60 + om) * 60 * (minus ? -1 : 1);
    }
    if (i_ != s_.size()) return {};
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12 || day < 1) return {};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return {};
    if (hour > 23 || minute > 59 || second > 59) return {};
    const int64_t secs =
        DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
    if (secs < DaysFromCivil(1, 1, 1) * 86400 || secs >= DaysFromCivil(10000, 1, 1) * 86400) return {};
    return Instant{secs, nanos};
  }

 private:
  static bool IsDigit(char c) { return c >= '0' && c <= '9'; }
  bool Take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool Digits(int n, int64_t& out) {
    out = 0;
    for (int k = 0; k < n; ++k, ++i_) {
      if (i_ >= s_.size() || !IsDigit(s_[i_])) return false;
      out = out * 10 + (s_[i_] - '0');
    }
    return true;
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvantis::datetime;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = Parse(text);
  const auto model = Model(text).Read();
  if (parsed.has_value() != model.has_value()) std::abort();
  if (!parsed) {
    if (!parsed.error().text().starts_with("parsing time \"")) std::abort();
    return 0;
  }
  if (parsed->UnixSeconds() != model->seconds || parsed->Nanos() != model->nanos) std::abort();
  const std::string formatted = Format(*parsed);
  const auto again = Parse(formatted);
  if (!again || *again != *parsed || Format(*again) != formatted) std::abort();
  return 0;
}
