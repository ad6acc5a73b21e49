#include "common/text/text.h"

#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <string>
#include <vector>

namespace corvantis::text {
namespace {

// Every byte value: ASCII letters change case, nothing else does.
std::string AllBytes() {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  return all;
}

void ExpectAsciiOnlyCase() {
  const std::string all = AllBytes();
  const std::string lower = AsciiLower(all), upper = AsciiUpper(all);
  ASSERT_EQ(lower.size(), 256u);
  ASSERT_EQ(upper.size(), 256u);
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const char wantLower = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : c;
    const char wantUpper = b >= 'a' && b <= 'z' ? static_cast<char>(b - 32) : c;
    EXPECT_EQ(lower[b], wantLower) << "byte " << b;
    EXPECT_EQ(upper[b], wantUpper) << "byte " << b;
  }
}

TEST(TextTest, CaseChangesOnlyAsciiLetters) {
  struct Case {
    std::string in, lower, upper;
  } cases[] = {
      {"", "", ""},
      {"Content-Type", "content-type", "CONTENT-TYPE"},
      {"ABCXYZ@[`{", "abcxyz@[`{", "ABCXYZ@[`{"},
      // 0xC4 is Ä in Latin-1 and a lead byte in UTF-8: neither is touched.
      {"\xC4rger", "\xC4rger", "\xC4RGER"},
      {"\xC3\x84R \xC3\xA4r", "\xC3\x84r \xC3\xA4r", "\xC3\x84R \xC3\xA4R"},
      {"Iisl\xDD\xFD", "iisl\xDD\xFD", "IISL\xDD\xFD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AsciiLower(c.in), c.lower) << c.in;
    EXPECT_EQ(AsciiUpper(c.in), c.upper) << c.in;
  }
  ExpectAsciiOnlyCase();
}

// The locale the process runs in changes nothing; Turkish locales fold 'I' and 'i' to dotless and dotted
// letters in the C library's case functions, which these must never do. Locales that are not installed
// are passed over; "C.UTF-8" is always there.
TEST(TextTest, CaseIgnoresTheLocale) {
  const std::string saved = std::setlocale(LC_ALL, nullptr);
  int tried = 0;
  // The POSIX names, then the Windows ones of the same locales.
  for (const char* name : {"C.UTF-8", "tr_TR.ISO-8859-9", "tr_TR.UTF-8", "de_DE.ISO-8859-1",
                           "Turkish_Turkey.1254", "German_Germany.1252"}) {
    if (std::setlocale(LC_ALL, name) == nullptr) continue;
    ++tried;
    SCOPED_TRACE(name);
    ExpectAsciiOnlyCase();
    EXPECT_TRUE(EqualFold("FILE", "file"));
    EXPECT_FALSE(EqualFold("\xC4", "\xE4"));
  }
  std::setlocale(LC_ALL, saved.c_str());
  EXPECT_GE(tried, 1);
}

TEST(TextTest, EqualFold) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"", "", true},         {"Vexa-Auth", "vexa-auth", true},
      {"ABC", "abc", true},   {"abc", "abcd", false},
      {"abc", "abd", false},  {"@", "`", false},        // one below 'A' and one below 'a': not a letter pair
      {"[", "{", false},      {"\xC4", "\xE4", false},  // Latin-1 Ä and ä are not ASCII
      {"\xC4", "\xC4", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(EqualFold(c.b, c.a), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(TextTest, Trim) {
  struct Case {
    std::string in;
    std::string set;  // empty: the default, kSpace
    std::string left, right, both;
  } cases[] = {
      {"", "", "", "", ""},
      {" \t\n\v\f\r", "", "", "", ""},
      {"  a b  ", "", "a b  ", "  a b", "a b"},
      {"\va\f", "", "a\f", "\va", "a"},
      {"\va\f", " \t\r\n", "\va\f", "\va\f", "\va\f"},  // a narrower set keeps the others
      {"\r\n x \r\n", " \t\r\n", "x \r\n", "\r\n x", "x"},
      {"\xA0x\xA0", "", "\xA0x\xA0", "\xA0x\xA0", "\xA0x\xA0"},  // no-break space is not ASCII space
      {"00100", "0", "100", "001", "1"},
  };
  for (const auto& c : cases) {
    const std::string_view set = c.set.empty() ? kSpace : std::string_view(c.set);
    EXPECT_EQ(TrimLeft(c.in, set), c.left) << "[" << c.in << "]";
    EXPECT_EQ(TrimRight(c.in, set), c.right) << "[" << c.in << "]";
    EXPECT_EQ(Trim(c.in, set), c.both) << "[" << c.in << "]";
  }
  EXPECT_EQ(Trim(" x\v"), "x");  // the default set is kSpace
  // kLineSpace: line ends, spaces and tabs go; vertical tab and form feed are text.
  EXPECT_EQ(Trim("\r\n\t \vx\f \t\r\n", kLineSpace), "\vx\f");
  EXPECT_EQ(Trim(" \t\r\n", kLineSpace), "");
}

TEST(TextTest, HexDigitValue) {
  struct Case {
    char c;
    int want;
  } cases[] = {
      {'0', 0},
      {'9', 9},
      {'a', 10},
      {'f', 15},
      {'A', 10},
      {'F', 15},
      // The neighbours of each range.
      {'/', -1},
      {':', -1},
      {'`', -1},
      {'g', -1},
      {'@', -1},
      {'G', -1},
      {'\0', -1},
      {' ', -1},
      {'x', -1},
      {'\xB0', -1},
      {'\xE6', -1},
  };
  for (const auto& c : cases) EXPECT_EQ(HexDigitValue(c.c), c.want) << static_cast<int>(c.c);
  // Every byte, against the standard library's reading of one hexadecimal digit.
  for (int b = 0; b < 256; ++b) {
    const char digit[2] = {static_cast<char>(b), '\0'};  // gcc at -Os warns on a one-char array here
    int want = -1;
    if (auto [end, ec] = std::from_chars(digit, digit + 1, want, 16); ec != std::errc() || end != digit + 1) {
      want = -1;
    }
    EXPECT_EQ(HexDigitValue(digit[0]), want) << "byte " << b;
  }
}

TEST(TextTest, HexDigits) {
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const int want = b >= '0' && b <= '9'   ? b - '0'
                     : b >= 'a' && b <= 'f' ? b - 'a' + 10
                     : b >= 'A' && b <= 'F' ? b - 'A' + 10
                                            : -1;
    EXPECT_EQ(HexDigitValue(c), want) << "byte " << b;
  }
  EXPECT_EQ(HexLower(""), "");
  EXPECT_EQ(HexLower(std::string("\x00\x01\x7f\x80\xab\xff", 6)), "00017f80abff");
  // Every byte value once: two digits each, the high half first.
  const std::string hex = HexLower(AllBytes());
  ASSERT_EQ(hex.size(), 512u);
  for (int b = 0; b < 256; ++b) {
    EXPECT_EQ(HexDigitValue(hex[2 * b]) * 16 + HexDigitValue(hex[2 * b + 1]), b) << "byte " << b;
    EXPECT_EQ(AsciiLower(hex.substr(2 * b, 2)), hex.substr(2 * b, 2)) << "byte " << b;
  }
}

TEST(TextTest, ParseBool) {
  struct Case {
    std::string in;
    std::optional<bool> want;
  } cases[] = {
      {"1", true},
      {"t", true},
      {"T", true},
      {"TRUE", true},
      {"true", true},
      {"True", true},
      {"0", false},
      {"f", false},
      {"F", false},
      {"FALSE", false},
      {"false", false},
      {"False", false},
      {"", std::nullopt},
      {"yes", std::nullopt},
      {"tRUE", std::nullopt},
      {" true", std::nullopt},
      {"true ", std::nullopt},
      {"2", std::nullopt},
      {"on", std::nullopt},
      {"TrUe", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseBool(c.in), c.want) << "[" << c.in << "]";
}

}  // namespace
}  // namespace corvantis::text
