/*
 * Converts nanosecond UTC instants to and from RFC 3339 text. FormatRFC3339 writes the whole
 * seconds with the date library, then appends the trimmed fraction and "Z". ParseRFC3339 reads the
 * fields in order with a Scanner cursor, checks their ranges, and sums whole seconds since the
 * epoch. It scales to nanoseconds only after a bounds check, so an out-of-range instant is
 * refused, never wrapped.
 */
#include "common/ipc/rfc3339.h"

#include <date/date.h>
#include <fmt/format.h>

#include <cstdint>
#include <limits>

namespace corvantis::ipc {
namespace {

// A cursor over the text that reads fixed-width fields.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Reads exactly `width` decimal digits.
  bool Digits(int width, int& out) {
    // pos_ only advances after a successful check, so it never exceeds size and the subtraction
    // cannot underflow.
    if (text_.size() - pos_ < static_cast<size_t>(width)) return false;
    out = 0;
    for (int i = 0; i < width; ++i) {
      const char c = text_[pos_ + i];
      if (c < '0' || c > '9') return false;
      out = out * 10 + (c - '0');
    }
    pos_ += width;
    return true;
  }
  bool Literal(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }
  bool OneOf(char a, char b) { return Literal(a) || Literal(b); }
  // Reads a fraction of a second after its "." as nanoseconds; digits beyond the ninth are refused.
  bool Fraction(std::int64_t& nanos) {
    nanos = 0;
    int digits = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      // A tenth digit fails the whole fraction: ".1234567890" is refused rather than rounded.
      if (++digits > 9) return false;
      nanos = nanos * 10 + (text_[pos_++] - '0');
    }
    if (digits == 0) return false;
    // Pads to nine digits: ".5" reads nanos 5 with one digit, then is multiplied by 10^8 to give
    // 500000000.
    for (int i = digits; i < 9; ++i) nanos *= 10;
    return true;
  }
  bool AtEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

std::unexpected<Error> ParseError(std::string_view text, std::string_view reason) {
  return Fail(fmt::format("parsing time \"{}\": {}", text, reason));
}

}  // namespace

std::string FormatRFC3339(Time t) {
  // floor, not truncation, keeps the remainder non-negative before 1970: half a second before the
  // epoch floors to -1 s with 500000000 ns, written "1969-12-31T23:59:59.5Z".
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  std::string out = date::format("%Y-%m-%dT%H:%M:%S", seconds);
  const auto nanos = (t - seconds).count();
  if (nanos != 0) {
    std::string fraction = fmt::format("{:09d}", nanos);
    // nanos is non-zero here, so some digit is not '0'. For example, "500000000" trims to "5".
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  out += 'Z';
  return out;
}

std::expected<Time, Error> ParseRFC3339(std::string_view text) {
  Scanner s(text);
  int year, month, day, hour, minute, second;
  if (!(s.Digits(4, year) && s.Literal('-') && s.Digits(2, month) && s.Literal('-') && s.Digits(2, day) &&
        s.OneOf('T', 't') && s.Digits(2, hour) && s.Literal(':') && s.Digits(2, minute) && s.Literal(':') &&
        s.Digits(2, second))) {
    return ParseError(text, "not an RFC 3339 date-time");
  }
  std::int64_t nanos = 0;
  if (s.Literal('.') && !s.Fraction(nanos)) return ParseError(text, "bad fraction of a second");
  int offset = 0;  // seconds east of UTC
  if (!s.OneOf('Z', 'z')) {
    // Neither sign leaves 0, which is reported as a missing offset.
    int sign = s.Literal('+') ? 1 : (s.Literal('-') ? -1 : 0);
    int oh, om;
    if (sign == 0 || !(s.Digits(2, oh) && s.Literal(':') && s.Digits(2, om))) {
      return ParseError(text, "missing time zone offset");
    }
    if (oh > 23 || om > 59) return ParseError(text, "time zone offset out of range");
    // Subtracted below: "12:00:00+02:00" has offset 7200 and is 10:00:00 UTC.
    offset = sign * (oh * 3600 + om * 60);
  }
  if (!s.AtEnd()) return ParseError(text, "extra text after the date-time");
  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  // Refuses month 0 or 13 and days past the month's end, including February 29 outside leap years.
  if (!ymd.ok()) return ParseError(text, "day out of range");
  // Second 60 (a leap second) is refused.
  if (hour > 23 || minute > 59 || second > 59) return ParseError(text, "time of day out of range");

  // Whole seconds first: they cannot overflow for any four-digit year; then check that the instant
  // fits the nanosecond clock before scaling.
  const std::int64_t days = date::sys_days(ymd).time_since_epoch().count();
  const std::int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The extra -1 leaves room for adding up to 999999999 ns after scaling without overflow.
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kMax || secs < -kMax) return ParseError(text, "out of range");
  return Time(std::chrono::nanoseconds(secs * 1'000'000'000 + nanos));
}

}  // namespace corvantis::ipc
