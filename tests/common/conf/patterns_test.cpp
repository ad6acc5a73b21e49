// The hand-written matchers against the regular expressions they stand for, run by a regular-expression
// engine: every value, made up or drawn at random, must get the same answer from both.
#include "common/conf/patterns.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <random>
#include <string>
#include <vector>

namespace corvantis::conf {
namespace {

struct Expression {
  Pattern pattern;
  const char* name;
  const char* regex;
  // Pieces the random values are made of: what the pattern is built from and what it must refuse.
  std::vector<std::string> pieces;
};

const std::vector<Expression>& Expressions() {
  static const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  static const std::vector<Expression> all = {
      {Pattern::kAccount,
       "account",
       R"(^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$)",
       {uuid, "a", "f", "0", "9", "g", "A", "-", "\n", "", "0f8fad5b", "-d9cb"}},
      {Pattern::kKey,
       "key",
       R"(^.{25,100}$)",
       {"abcdefghij",
        "a",
        " ",
        "\n",
        "\r",
        std::string(1, '\0'),
        "\x7f",
        "\xc3\xa9",
        "\xe2\x82\xac",
        "\xf0\x9f\x98\x80",
        "\xc3",
        "\xe2\x82",
        "\x80",
        "\xbf",
        "\xc0\x80",
        "\xc1\xbf",
        "\xf5\x80\x80\x80",
        "\xf4\x90\x80\x80",
        "\xed\xa0\x80",
        "\xed\xbf\xbf",
        "\xed\x9f\xbf",
        "\xe0\x80\xaf",
        "\xe0\xa0\x80",
        "\xf0\x8f\xbf\xbf",
        "\xf0\x90\x80\x80",
        "\xf4\x8f\xbf\xbf",
        "\xf4\xbb\xba\xbf",
        "\xf8\x88\x80\x80\x80",
        "\xff",
        "0123456789012345678901234"}},
      {Pattern::kIntake,
       "intake",
       R"(^http(s)?://[\w\.]+(:\d+)?(/[\w\-_]+)$)",
       {"http://",
        "https://",
        "https://intake.example.com",
        "http://127.0.0.1",
        ":8443/intake",
        "/in-take",
        "http",
        "s",
        "://",
        "intake.example.com",
        "a",
        "_",
        ".",
        ":",
        "443",
        "/",
        "intake",
        "-",
        "x_y",
        "?",
        " ",
        "\xc3\xa9",
        "H"}},
      {Pattern::kTags,
       "tags",
       R"(^(([\w\d_\-\.]+:[\w\d_\-\.]+)(\s+[\w\d_\-\.]+:[\w\d_\-\.]+)*)?$)",
       {"env:prod", "a", ":", " ", "\t", "\n", "\r", "\f", "\v", "-", ".", "_", "9", ",", "\xc3\xa9",
        "\xed\xa0\x80", "Z"}},
      {Pattern::kProjects,
       "projects",
       R"(^(([a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12})(,\s*[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12})*)?$)",
       {uuid, ",", ", ", " ", "\t", "\n", "\v", "a", "-", "0f8fad5b-d9cb-469f-a165-7086772895"}},
  };
  return all;
}

// Whether `value` is UTF-8, by an expression of the Unicode standard's table of well-formed byte
// sequences read byte by byte. RE2's own "." is looser in UTF-8 mode: it takes any lead byte C2-F4 with
// its count of continuation bytes, so overlong forms, encoded surrogates and code points past U+10FFFF
// too. The matchers take only UTF-8, so the answer they must give is RE2's for a value that is UTF-8,
// and no match for one that is not.
bool IsUtf8(const std::string& value) {
  static const RE2 utf8(
      R"((?s)(?:[\x00-\x7F]|[\xC2-\xDF][\x80-\xBF]|\xE0[\xA0-\xBF][\x80-\xBF]|[\xE1-\xEC\xEE\xEF][\x80-\xBF]{2})"
      R"(|\xED[\x80-\x9F][\x80-\xBF]|\xF0[\x90-\xBF][\x80-\xBF]{2}|[\xF1-\xF3][\x80-\xBF]{3})"
      R"(|\xF4[\x80-\x8F][\x80-\xBF]{2})*)",
      RE2::Latin1);
  return RE2::FullMatch(value, utf8);
}

bool Want(const RE2& re, const std::string& value) { return IsUtf8(value) && RE2::FullMatch(value, re); }

TEST(PatternsTest, TheUtf8ReferenceKnowsTheWellFormedSequences) {
  for (const char* ok : {"", "a", "\xc3\xa9", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xee\x80\x80",
                         "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf"}) {
    EXPECT_TRUE(IsUtf8(ok)) << ok;
  }
  for (const char* bad : {"\x80", "\xc0\x80", "\xc3", "\xe0\x80\xaf", "\xed\xa0\x80", "\xf0\x8f\xbf\xbf",
                          "\xf4\x90\x80\x80", "\xf5\x80\x80\x80", "\xff"}) {
    EXPECT_FALSE(IsUtf8(bad)) << bad;
  }
}

TEST(PatternsTest, ValuesChosenByHandGetTheAnswerOfTheRegularExpression) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    Pattern pattern;
    std::string value;
  } cases[] = {
      {Pattern::kAccount, uuid},
      {Pattern::kAccount, "0F8FAD5B-D9CB-469F-A165-70867728950E"},
      {Pattern::kAccount, uuid + "\n"},
      {Pattern::kAccount, ""},
      {Pattern::kKey, std::string(24, 'k')},
      {Pattern::kKey, std::string(25, 'k')},
      {Pattern::kKey, std::string(100, 'k')},
      {Pattern::kKey, std::string(101, 'k')},
      {Pattern::kKey, std::string(24, 'k') + "\xe2\x82\xac"},
      {Pattern::kKey, std::string(99, 'k') + "\xe2\x82\xac"},
      {Pattern::kKey, std::string(30, 'k') + "\n"},
      {Pattern::kKey, std::string(30, 'k') + "\xff"},
      {Pattern::kKey, std::string(30, 'k') + "\xe2\x82"},
      {Pattern::kKey, std::string(30, 'k') + std::string(1, '\0')},
      // Forms that are not UTF-8 although each lead byte is followed by its count of continuation bytes.
      {Pattern::kKey, std::string(30, 'k') + "\xf4\xbb\xba\xbf"},  // past U+10FFFF
      {Pattern::kKey, std::string(30, 'k') + "\xf4\x90\x80\x80"},  // past U+10FFFF
      {Pattern::kKey, std::string(30, 'k') + "\xed\xa0\x80"},      // an encoded surrogate
      {Pattern::kKey, std::string(30, 'k') + "\xe0\x80\xaf"},      // overlong
      {Pattern::kKey, std::string(30, 'k') + "\xf0\x8f\xbf\xbf"},  // overlong
      {Pattern::kKey, std::string(30, 'k') + "\xf4\x8f\xbf\xbf"},  // U+10FFFF, the last code point
      {Pattern::kKey, std::string(30, 'k') + "\xed\x9f\xbf"},      // U+D7FF, just below the surrogates
      {Pattern::kIntake, "https://intake.example.com/intake"},
      {Pattern::kIntake, "http://127.0.0.1:8080/in-take_2"},
      {Pattern::kIntake, "http://127.0.0.1:/intake"},
      {Pattern::kIntake, "http://host/a/b"},
      {Pattern::kIntake, "http://host/"},
      {Pattern::kIntake, "HTTP://host/x"},
      {Pattern::kIntake, "ftp://host/x"},
      {Pattern::kIntake, "http://user@host/x"},
      {Pattern::kTags, ""},
      {Pattern::kTags, "env:prod"},
      {Pattern::kTags, "env:prod  role:db\tzone:a-1.b"},
      {Pattern::kTags, "env:prod "},
      {Pattern::kTags, " env:prod"},
      {Pattern::kTags, "env:prod\vrole:db"},
      {Pattern::kTags, "a:b:c"},
      {Pattern::kTags, "env"},
      {Pattern::kProjects, ""},
      {Pattern::kProjects, uuid},
      {Pattern::kProjects, uuid + "," + uuid + ",  \t" + uuid},
      {Pattern::kProjects, uuid + ","},
      {Pattern::kProjects, uuid + " ," + uuid},
      {Pattern::kProjects, "," + uuid},
  };
  for (const auto& c : cases) {
    const Expression& e = Expressions()[static_cast<size_t>(c.pattern)];
    const RE2 re(e.regex);
    ASSERT_TRUE(re.ok()) << e.name;
    EXPECT_EQ(Matches(c.pattern, c.value), Want(re, c.value)) << e.name << " \"" << c.value << "\"";
  }
}

TEST(PatternsTest, RandomValuesGetTheAnswerOfTheRegularExpression) {
  std::mt19937 rng(20261215);
  for (const auto& e : Expressions()) {
    const RE2 re(e.regex);
    ASSERT_TRUE(re.ok()) << e.name;
    int matched = 0;
    for (int n = 0; n < 40000; ++n) {
      std::string value;
      const int parts = std::uniform_int_distribution<int>(0, 12)(rng);
      for (int p = 0; p < parts; ++p) {
        value += e.pieces[std::uniform_int_distribution<size_t>(0, e.pieces.size() - 1)(rng)];
      }
      const bool want = Want(re, value);
      matched += want ? 1 : 0;
      ASSERT_EQ(Matches(e.pattern, value), want) << e.name << " \"" << value << "\"";
    }
    // The pieces make matching values too, not only refused ones.
    EXPECT_GT(matched, 100) << e.name;
  }
}

}  // namespace
}  // namespace corvantis::conf
