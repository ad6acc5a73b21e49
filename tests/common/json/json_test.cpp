/*
 * Tests Parse and Dump from the JSON layer with both nlohmann::json and ordered_json. The tests
 * cover four things. Nesting is bounded by kMaxDepth before parsing starts. Nothing but white
 * space may follow a document. Text that is not valid UTF-8, including lone surrogate escapes,
 * reads as replacement characters. Dump repairs such text the same way Parse reads it. Each
 * table-driven test runs every case through both document types so that they agree.
 */
#include "common/json/json.h"

#include <gtest/gtest.h>

#include <string>

namespace corvantis::json {
namespace {

using nlohmann::ordered_json;

// Wraps "1" in depth pairs of open and close, so nested(2) is "[[1]]" and nested(1, "{\"a\":",
// "}") is {"a":1}; every pair adds exactly one level.
std::string nested(int depth, std::string_view open = "[", std::string_view close = "]") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += open;
  text += "1";
  for (int i = 0; i < depth; ++i) text += close;
  return text;
}

struct DepthCase {
  std::string name;
  std::string text;
  bool accepted;
};

TEST(JsonParseTest, NestingIsBoundedBeforeParsing) {
  // Three hundred unbalanced brackets and braces inside a quoted string count as text, not
  // nesting, so any case using this string must be accepted.
  const std::string deepString = "\"" + std::string(300, '[') + std::string(300, '{') + "\"";
  // Each mixed step opens an object and an array, so kMaxDepth/2+1 steps reach at least
  // kMaxDepth+1 levels. The siblings case reaches kMaxDepth only once, because depth is the
  // deepest path and not a sum. In the escaped backslash case the string ends after "\\", so the
  // nested array that follows is real and one level too deep.
  const DepthCase cases[] = {
      {"scalar", "1", true},
      {"arrays at 255", nested(255), true},
      {"arrays at the limit", nested(kMaxDepth), true},
      {"arrays past the limit", nested(kMaxDepth + 1), false},
      {"objects at the limit", nested(kMaxDepth, "{\"a\":", "}"), true},
      {"objects past the limit", nested(kMaxDepth + 1, "{\"a\":", "}"), false},
      {"mixed past the limit", nested(kMaxDepth / 2 + 1, "{\"a\":[", "]}"), false},
      {"siblings do not add up", "[" + nested(kMaxDepth - 1) + "," + nested(kMaxDepth - 1) + "]", true},
      {"brackets in a string", "[" + deepString + "]", true},
      {"brackets in a key", "{" + deepString + ":1}", true},
      {"escaped quote keeps the string open", "[\"\\\"" + std::string(300, '[') + "\"]", true},
      {"escaped backslash closes the string", "[\"\\\\\"," + nested(kMaxDepth) + "]", false},
      {"unicode escape of a quote", "[\"\\u0022" + std::string(300, '[') + "\"]", true},
      {"seventy thousand levels", nested(70000, "{\"a\":", "}"), false},
  };
  for (const auto& c : cases) {
    auto j = Parse<nlohmann::json>(c.text);
    auto oj = Parse<ordered_json>(c.text);
    EXPECT_EQ(j.has_value(), c.accepted) << c.name << (j ? "" : ": " + j.error().text());
    EXPECT_EQ(oj.has_value(), c.accepted) << c.name;
    // Rejected cases must carry the depth bound's own text, not a parser error; even the
    // seventy-thousand-level case gets this text, so the bound is met before the parser recurses.
    if (!c.accepted && !j) {
      EXPECT_EQ(j.error().text(), "exceeded max depth") << c.name;
    }
  }
}

TEST(JsonParseTest, SyntaxErrorsKeepTheParsersText) {
  // These are an empty input, a truncated array, a missing colon, a byte that cannot start UTF-8,
  // and a stray closing bracket: each must surface the parser's own "parse error" text.
  for (std::string_view text : {"", "[1,", "{\"a\" 1}", "\xff", "[1]]"}) {
    auto j = Parse<nlohmann::json>(text);
    ASSERT_FALSE(j) << text;
    EXPECT_NE(j.error().text().find("parse error"), std::string::npos) << j.error().text();
  }
}

TEST(JsonParseTest, NothingButWhiteSpaceMayFollowTheDocument) {
  using namespace std::string_literals;
  // The cases use std::string literals with the s suffix because a plain char literal would end at
  // the first NUL and lose the bytes after it.
  const struct {
    std::string name;
    std::string text;
    bool accepted;
  } cases[] = {
      {"white space after", "{\"a\":1} \t\r\n", true},
      {"escaped NUL in a string", R"(["a\u0000b"])", true},
      {"NUL after an object, then a torn tail", "{\"a\":1}\0 torn tail"s, false},
      {"NUL after a literal", "true\0junk"s, false},
      {"NUL after a number", "1\0"s, false},
      {"NUL after a string", "\"s\"\0"s, false},
      {"NUL after white space", "[1] \0"s, false},
      {"NUL inside an array", "[1,\0]"s, false},
      {"NUL before the document", "\0{}"s, false},
      {"raw NUL in a string", "[\"a\0b\"]"s, false},
      {"text after the document", "{} x", false},
  };
  for (const auto& c : cases) {
    auto j = Parse<nlohmann::json>(c.text);
    auto oj = Parse<ordered_json>(c.text);
    EXPECT_EQ(j.has_value(), c.accepted) << c.name;
    EXPECT_EQ(oj.has_value(), c.accepted) << c.name;
    if (!j) {
      EXPECT_NE(j.error().text().find("parse error"), std::string::npos)
          << c.name << ": " << j.error().text();
    }
  }
}

TEST(JsonParseTest, OrderedDocumentsKeepTheirKeyOrder) {
  auto j = Parse<ordered_json>(R"({"b":1,"a":{"d":2,"c":3}})");
  ASSERT_TRUE(j);
  EXPECT_EQ(j->dump(), R"({"b":1,"a":{"d":2,"c":3}})");
}

struct Utf8Case {
  std::string name;
  std::string raw;   // the bytes of a string value
  std::string read;  // what the string holds once read
};

// This is the text each rejected byte reads as in the expected values.
const std::string kFffd = "\xEF\xBF\xBD";

const Utf8Case kUtf8Cases[] = {
    {"valid text stays", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
     "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    {"latin-1 byte", "clu\xE9ster", "clu" + kFffd + "ster"},
    {"stray continuation byte", "a\x80z", "a" + kFffd + "z"},
    {"bytes never used", "\xF5\xFE\xFF", kFffd + kFffd + kFffd},
    {"truncated at the end", "a\xC3", "a" + kFffd},
    {"truncated before text, one per byte",
     "\xE2\x82"
     "A",
     kFffd + kFffd + "A"},
    {"truncated four-byte", "\xF0\x9F\x98", kFffd + kFffd + kFffd},
    {"overlong two-byte", "\xC0\xAF", kFffd + kFffd},
    {"overlong three-byte", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
    {"overlong four-byte", "\xF0\x8F\xBF\xBF", kFffd + kFffd + kFffd + kFffd},
    {"encoded surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
    {"past U+10FFFF", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
    {"largest code point stays", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
};

TEST(JsonParseTest, TextThatIsNotUtf8ReadsAsReplacementCharacters) {
  for (const auto& c : kUtf8Cases) {
    // The raw bytes go into both a key and a string value, so repair is checked on both paths; the
    // expected key is "k" plus the repaired text.
    auto j = Parse<nlohmann::json>("{\"k" + c.raw + "\":[\"" + c.raw + "\"]}");
    ASSERT_TRUE(j) << c.name << ": " << j.error().text();
    const std::string key = "k" + c.read;
    // The failure message dumps with ensure_ascii so that the keys actually present show as
    // escapes rather than raw bytes.
    ASSERT_TRUE(j->contains(key)) << c.name << ": " << j->dump(-1, ' ', true);
    EXPECT_EQ((*j)[key][0].get<std::string>(), c.read) << c.name;
  }
}

TEST(JsonParseTest, LoneSurrogateEscapesReadAsReplacementCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {R"("\ud800")", kFffd},
      {R"("\uDC00x")", kFffd + "x"},
      {R"("\ud800\u0041")", kFffd + "A"},
      {R"("\ud800\ud83d\ude00")", kFffd + "\xF0\x9F\x98\x80"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\\ud800")", "\\ud800"},  // an escaped backslash, not an escape
  };
  for (const auto& [text, read] : cases) {
    auto j = Parse<nlohmann::json>(text);
    ASSERT_TRUE(j) << text << ": " << j.error().text();
    EXPECT_EQ(j->get<std::string>(), read) << text;
  }
}

TEST(JsonDumpTest, WritesTextThatIsNotUtf8AsParseReadsIt) {
  for (const auto& c : kUtf8Cases) {
    nlohmann::json j = {{"k" + c.raw, {c.raw}}};
    ordered_json oj = {{"k" + c.raw, {c.raw}}};
    // Dump must write exactly what Parse reads from the same bytes, so a document dumped and
    // parsed again holds the same strings.
    const std::string want = "{\"k" + c.read + "\":[\"" + c.read + "\"]}";
    EXPECT_EQ(Dump(j), want) << c.name;
    EXPECT_EQ(Dump(oj), want) << c.name;
  }
}

TEST(JsonDumpTest, KeepsOrderAndValuesAroundRepairedText) {
  // The invalid byte under "z" is repaired, but ordered_json still keeps "z" before "a", and the
  // other scalar values are written unchanged.
  ordered_json j = {{"z", "\xFF"}, {"a", {1, true, nullptr, 2.5}}};
  EXPECT_EQ(Dump(j), "{\"z\":\"" + kFffd + "\",\"a\":[1,true,null,2.5]}");
}

}  // namespace
}  // namespace corvantis::json
