/*
 * Checks DecodeModuleManifest, which turns manifest JSON into a module manifest or into an error
 * that names the offending key and the JSON type it found. Keys match without regard to case, and
 * a repeated key keeps its last value. Missing keys, null values or a null document leave fields
 * empty. The created time must be an RFC 3339 date-time and is then kept exactly as written.
 * String() renders the seven fields in a fixed order, with <nil> for an absent time.
 */
#include "tessary/overlord/manifest.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace corvantis::tessary::overlord {
namespace {

TEST(ModuleManifestTest, DecodesKeysWithoutRegardToCase) {
  // "OS" and "os" fold to one key and the later one wins, so Os ends up as "later wins". The
  // unknown key is ignored even though it holds an array.
  auto m = DecodeModuleManifest(R"({
    "Checksums": {"bin/mod": "abc"}, "MODULE": "m", "version": "1.2", "Created": "2024-05-01T12:30:00.25+02:00",
    "OS": "linux", "Arch": "amd64", "EXE": "bin/mod", "unknown": [1, 2], "os": "later wins"})");
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->Checksums, (std::map<std::string, std::string>{{"bin/mod", "abc"}}));
  EXPECT_EQ(m->Module, "m");
  EXPECT_EQ(m->Version, "1.2");
  EXPECT_EQ(m->Created, "2024-05-01T12:30:00.25+02:00");
  EXPECT_EQ(m->Os, "later wins");
  EXPECT_EQ(m->Arch, "amd64");
  EXPECT_EQ(m->Executable, "bin/mod");
  EXPECT_EQ(
      m->String(),
      "{Checksums:{bin/mod:abc} Module:m Version:1.2 Created:2024-05-01T12:30:00.25+02:00 Os:later wins "
      "Arch:amd64 Exe:bin/mod}");
}

TEST(ModuleManifestTest, MissingAndNullLeaveFieldsEmpty) {
  // A document that is just null is accepted like an empty object, while an array document is
  // refused further down.
  for (const char* text : {"{}", R"({"created": null, "exe": null, "checksums": null})", "null"}) {
    auto m = DecodeModuleManifest(text);
    ASSERT_TRUE(m) << text << ": " << m.error().text();
    EXPECT_TRUE(m->Checksums.empty());
    EXPECT_FALSE(m->Created.has_value());
    EXPECT_EQ(m->Executable, "");
    EXPECT_EQ(m->String(), "{Checksums:{} Module: Version: Created:<nil> Os: Arch: Exe:}");
  }
}

TEST(ModuleManifestTest, RefusesWrongTypesAndBadTimes) {
  struct Case {
    std::string json, error;
  } cases[] = {
      {R"({"os": 1})", R"(manifest key "os" holds a JSON number, not a string)"},
      {R"({"exe": ["a"]})", R"(manifest key "exe" holds a JSON array, not a string)"},
      {R"({"checksums": "x"})", R"(manifest key "checksums" holds a JSON string, not an object of strings)"},
      {R"({"checksums": {"a": 1}})", R"(manifest key "checksums" holds a JSON number, not a string)"},
      {R"({"created": 5})", R"(manifest key "created" holds a JSON number, not a date-time string)"},
      {R"({"created": "yesterday"})", R"(manifest key "created" is not an RFC 3339 date-time: "yesterday")"},
      {R"([1])", "manifest is a JSON array, not an object"},
  };
  // Errors quote the key in lower case. A checksum value of the wrong type is reported under
  // "checksums", not under its inner key "a".
  for (const auto& c : cases) {
    auto m = DecodeModuleManifest(c.json);
    ASSERT_FALSE(m) << c.json;
    EXPECT_EQ(m.error().text(), c.error);
  }
  // For malformed JSON the test asks only for some error text; the parser decides the wording.
  for (const char* text : {"", "{", "{\"os\": \"linux\",}", "not json"}) {
    auto m = DecodeModuleManifest(text);
    ASSERT_FALSE(m) << text;
    EXPECT_FALSE(m.error().text().empty());
  }
  // Seventy thousand nested brackets exceed the reader's nesting limit, and that limit's own
  // message is reported rather than a type error for "exe".
  auto deep = DecodeModuleManifest(R"({"exe":)" + std::string(70000, '[') + std::string(70000, ']') + "}");
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().text(), "exceeded max depth");
}

// The created time is checked by the one date-time reader every package shares, and kept as written.
TEST(ModuleManifestTest, CreatedTimes) {
  // Accepted: lower-case t and z, up to nine fraction digits, a half-hour offset, a leap day in a
  // leap year, and years at both ends of the four-digit range. Refused: a tenth fraction digit,
  // second 60, hour 24 in a time or an offset, year zero, a missing or colon-less offset, a bare
  // dot and trailing text.
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"2024-05-01T12:30:00Z", true},
      {"2024-05-01t12:30:00z", true},
      {"2024-02-29T00:00:00-07:30", true},
      {"2024-05-01T12:30:00.123456789Z", true},
      {"0001-01-01T00:00:00Z", true},
      {"1677-01-01T00:00:00.5Z", true},
      {"2263-01-01T00:00:00Z", true},
      {"9999-12-31T23:59:59.999999999Z", true},
      {"2024-05-01T12:30:00.1234567891Z", false},
      {"2016-12-31T23:59:60Z", false},
      {"2024-05-01T12:30:00+24:00", false},
      {"0000-01-01T00:00:00Z", false},
      {"2023-02-29T00:00:00Z", false},
      {"2024-13-01T00:00:00Z", false},
      {"2024-05-01 12:30:00Z", false},
      {"2024-05-01T24:00:00Z", false},
      {"2024-05-01T12:30:00", false},
      {"2024-05-01T12:30:00.Z", false},
      {"2024-05-01T12:30:00+0200", false},
      {"2024-05-01T12:30:00Zjunk", false},
      {"2024-05-01", false},
      {"", false},
  };
  for (const auto& c : cases) {
    // nlohmann::json builds the document, so only the date-time text differs between cases. A
    // refused text is quoted back unchanged in the error.
    auto m = DecodeModuleManifest(nlohmann::json{{"created", c.text}}.dump());
    ASSERT_EQ(m.has_value(), c.ok) << c.text;
    if (m) {
      EXPECT_EQ(m->Created, c.text);
    } else {
      EXPECT_EQ(m.error().text(),
                "manifest key \"created\" is not an RFC 3339 date-time: \"" + c.text + "\"");
    }
  }
}

}  // namespace
}  // namespace corvantis::tessary::overlord
