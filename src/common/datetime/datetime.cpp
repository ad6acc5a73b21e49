#include "common/datetime/datetime.h"

#include <date/date.h>
#include <fmt/format.h>

#include <type_traits>
#include <utility>

namespace corvantis::datetime {
namespace {

using std::chrono::nanoseconds;

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86'400;

// `n` nanoseconds as whole seconds, rounded toward negative infinity, and the 0..999'999'999 nanoseconds
// left over; no step can overflow, whatever `n` is.
std::pair<int64_t, int64_t> SplitNanos(int64_t n) {
  int64_t secs = n / kNanosPerSecond;
  int64_t rest = n % kNanosPerSecond;
  if (rest < 0) {
    --secs;
    rest += kNanosPerSecond;
  }
  return {secs, rest};
}

// A cursor over the text that reads fixed-width fields.
class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  // Reads exactly `width` decimal digits.
  bool Digits(int width, int& out) {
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
  // Reads a fraction of a second after its "." as nanoseconds: one to nine digits.
  bool Fraction(int64_t& nanos) {
    nanos = 0;
    int digits = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (++digits > 9) return false;
      nanos = nanos * 10 + (text_[pos_++] - '0');
    }
    if (digits == 0) return false;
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

Time Time::FromUnix(int64_t seconds, int64_t nanos) {
  // Carry whole seconds out of `nanos` first; the sum stays inside 64 bits unless `seconds` is already
  // far beyond the range, which the clamps below catch.
  const auto [carry, rest] = SplitNanos(nanos);
  int64_t secs;
  if (__builtin_add_overflow(seconds, carry, &secs)) secs = carry < 0 ? kZeroSeconds - 1 : kMaxSeconds + 1;
  if (secs < kZeroSeconds) return Zero();
  if (secs > kMaxSeconds) return Max();
  return Time(secs, static_cast<int32_t>(rest));
}

// The clock counts nanoseconds in 64 bits (about 1678 to 2262), so every reading is a Time and every
// Time within those years a reading.
static_assert(std::is_same_v<std::chrono::system_clock::duration, nanoseconds>);

Time Time::FromTimePoint(std::chrono::system_clock::time_point t) {
  return FromUnix(0, t.time_since_epoch().count());
}

Time Time::Now() { return FromTimePoint(std::chrono::system_clock::now()); }

std::chrono::system_clock::time_point Time::ToTimePoint() const {
  return std::chrono::system_clock::time_point(Sub(FromUnix(0, 0)));
}

Time Time::Add(nanoseconds d) const {
  const auto [secs, rest] = SplitNanos(d.count());
  // |secs| is below 10^10, so neither sum can overflow.
  return FromUnix(seconds_ + secs, nanos_ + rest);
}

nanoseconds Time::Sub(Time other) const {
  // The seconds between any two Times fit easily; in nanoseconds they may not, so the difference is
  // taken in 128 bits and only then held within range. Within a second of either end the whole seconds
  // alone overflow although the difference, with the nanoseconds, fits.
  const __int128 total = static_cast<__int128>(seconds_ - other.seconds_) * kNanosPerSecond +
                         (static_cast<int64_t>(nanos_) - other.nanos_);
  if (total > nanoseconds::max().count()) return nanoseconds::max();
  if (total < nanoseconds::min().count()) return nanoseconds::min();
  return nanoseconds(static_cast<int64_t>(total));
}

std::string Format(Time t) {
  std::string out =
      date::format("%Y-%m-%dT%H:%M:%S", date::sys_seconds(std::chrono::seconds(t.UnixSeconds())));
  if (t.Nanos() != 0) {
    std::string fraction = fmt::format("{:09}", t.Nanos());
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }
  out += 'Z';
  return out;
}

std::expected<Time, Error> Parse(std::string_view text) {
  Scanner s(text);
  int year, month, day, hour, minute, second;
  if (!(s.Digits(4, year) && s.Literal('-') && s.Digits(2, month) && s.Literal('-') && s.Digits(2, day) &&
        s.OneOf('T', 't') && s.Digits(2, hour) && s.Literal(':') && s.Digits(2, minute) && s.Literal(':') &&
        s.Digits(2, second))) {
    return ParseError(text, "not an RFC 3339 date-time");
  }
  int64_t nanos = 0;
  if (s.Literal('.') && !s.Fraction(nanos)) return ParseError(text, "bad fraction of a second");
  int offset = 0;  // seconds east of UTC
  if (!s.OneOf('Z', 'z')) {
    const int sign = s.Literal('+') ? 1 : (s.Literal('-') ? -1 : 0);
    int oh, om;
    if (sign == 0 || !(s.Digits(2, oh) && s.Literal(':') && s.Digits(2, om))) {
      return ParseError(text, "missing time zone offset");
    }
    if (oh > 23 || om > 59) return ParseError(text, "time zone offset out of range");
    offset = sign * (oh * 3600 + om * 60);
  }
  if (!s.AtEnd()) return ParseError(text, "extra text after the date-time");
  const date::year_month_day ymd{date::year{year}, date::month{static_cast<unsigned>(month)},
                                 date::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return ParseError(text, "day out of range");
  if (hour > 23 || minute > 59 || second > 59) return ParseError(text, "time of day out of range");

  const int64_t days = date::sys_days(ymd).time_since_epoch().count();
  const int64_t secs = days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  const Time t = Time::FromUnix(secs, nanos);
  // FromUnix holds the instant within range; a clamped result means the offset carried it outside (or
  // failed to carry a year 0000 into year 0001: only the instant has to lie within the range).
  if (t.UnixSeconds() != secs) return ParseError(text, year == 0 ? "year out of range" : "out of range");
  return t;
}

}  // namespace corvantis::datetime
