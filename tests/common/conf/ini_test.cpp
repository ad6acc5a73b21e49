/*
 * Checks the INI reader through tables of cases. ParseIni turns text into an IniFile, whose Value
 * and Has are asked by section and key, and ReadIniFile does the same starting from a path. Most
 * cases look only at kDefaultSection and cover byte-order marks, comments, delimiters, quoting,
 * multi-line values, continuation lines and %(name)s references. Further tests read a named
 * section, bound the growth of references, pin the reader's exact error texts and cover
 * file-system failures. Each case parses its own text, so no state passes from one case to the
 * next.
 */
#include "common/conf/ini.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "support/temp_dir.h"

namespace corvantis::conf {
namespace {

// One row of the default-section table: the text to parse, the key to ask for, and the value Value
// must return, which also decides what Has must say.
struct ValueCase {
  const char* name;
  std::string text;
  const char* key;
  std::optional<std::string> want;  // nullopt: the key is not in the default section
};

// Worked example from the last rows: a = x%(a)s adds one x at each resolution step, so 99 steps
// give 100 x's followed by a %(a)s that is never resolved. Likewise, inside double quotes '#'
// still starts a comment, so "x#y" yields "x, while inside backticks it does not.
TEST(IniTest, ValuesOfTheDefaultSection) {
  const ValueCase cases[] = {
      {"utf-8 byte-order mark",
       "\xEF\xBB\xBF"
       "a = 1\n",
       "a", "1"},
      {"utf-16 byte-order mark skipped",
       "\xFF\xFE"
       "a = 1\n",
       "a", "1"},
      {"comment lines", "# a = 1\n; a = 2\n  # indented\na = 3\n", "a", "3"},
      {"crlf line ends", "a = 1\r\nb = 2\r\n", "a", "1"},
      {"colon delimiter", "a: 1\n", "a", "1"},
      {"first delimiter wins", "a = b:c=d\n", "a", "b:c=d"},
      {"leading white space", "   \t a = 1\n", "a", "1"},
      {"names without case", "ApiKey = k\n", "APIKEY", "k"},
      {"name trimmed", "  long name   = v\n", "long name", "v"},
      {"no line end at the end", "a = 1", "a", "1"},
      {"empty value", "a =\n", "a", ""},
      {"empty name allowed", "= v\n", "", "v"},
      {"under [DEFAULT]", "[agent]\nx = 1\n[DEFAULT]\na = 2\n", "a", "2"},
      {"under another section", "[agent]\na = 1\n", "a", std::nullopt},
      {"lower-case default is another section", "[default]\na = 1\n", "a", std::nullopt},
      {"section name runs to the last bracket", "[DEFAULT] ] x\na = 1\n", "a", std::nullopt},
      {"later duplicate wins", "a = 1\nA = 2\n", "a", "2"},
      {"quoted name with delimiters", "\"x=y:z\" = 1\n", "x=y:z", "1"},
      {"backtick name", "`x:y` : 1\n", "x:y", "1"},
      {"triple-quoted name", "\"\"\"say \"hi\"\"\"\" = 1\n", "say \"hi", "1"},
      {"text between name quote and delimiter ignored", "\"a\" junk = 1\n", "a", "1"},
      {"inline comment", "a = value ; note\n", "a", "value"},
      {"inline hash comment without blank", "a = value#note\n", "a", "value"},
      {"only a comment", "a = # note\n", "a", ""},
      {"double quotes stripped", "a = \"x y\"\n", "a", "x y"},
      {"single quotes stripped", "a = 'x y'\n", "a", "x y"},
      {"quotes stripped after the comment", "a = \"x\" ; note\n", "a", "x"},
      {"inner quote keeps the quotes", "a = \"x\"y\"\n", "a", "\"x\"y\""},
      {"hash inside quotes is a comment", "a = \"x#y\"\n", "a", "\"x"},
      {"backticks keep # and ;", "a = `x#y;z` ; note\n", "a", "x#y;z"},
      {"backtick value to the last backtick", "a = `x`y` z\n", "a", "x`y"},
      {"triple quotes on one line", "a = \"\"\"x # \"y\"\"\"\" ;n\n", "a", "x # \"y\""},
      {"backtick over lines", "a = `one\n  two # x\nthree` tail\nb = 2\n", "a", "one\n  two # x\nthree"},
      {"triple quotes over lines", "a = \"\"\"one\n\"\"\"\nb = 2\n", "a", "one\n"},
      {"triple quotes alone open a multi-line value", "a = \"\"\"\nx\n\"\"\"\n", "a", "\nx\n"},
      {"lines after a multi-line value", "a = `x\ny`\nb = 2\n", "b", "2"},
      {"continuation without separator", "a = one\\\n   two\\\n three  \nb = 2\n", "a", "onetwothree"},
      {"continuation keeps blanks before the backslash", "a = one \\\n two\n", "a", "one two"},
      {"continuation keeps comments", "a = x ; y \\\n z\n", "a", "x ; y z"},
      {"continuation ends at an empty line", "a = x\\\n\nb = 2\n", "a", "x"},
      {"continuation ends at the end of the text", "a = x\\", "a", "x"},
      {"key after a continuation", "a = x\\\ny\nb = 2\n", "b", "2"},
      {"reference", "a = %(b)s-%(b)s\nb = x\n", "a", "x-x"},
      {"reference chain", "a = <%(b)s>\nb = %(c)s\nc = z\n", "a", "<z>"},
      {"reference without case", "a = %(B)s\nb = 1\n", "a", "1"},
      {"reference under [DEFAULT]", "a = %(b)s\n[DEFAULT]\nb = 1\n", "a", "1"},
      {"reference to an unknown key unchanged", "a = %(nope)s %(b)s\nb = 1\n", "a", "%(nope)s %(b)s"},
      {"not a reference", "a = %()s %(b) 100%\nb = 1\n", "a", "%()s %(b) 100%"},
      {"self reference stops after 99 steps", "a = x%(a)s\n", "a", std::string(100, 'x') + "%(a)s"},
      {"long value", "a = " + std::string(1 << 20, 'v') + "\n", "a", std::string(1 << 20, 'v')},
  };
  // Streaming the case name makes a failing row identifiable inside the loop. The ASSERT stops a
  // failed parse before the value checks reach file->.
  for (const auto& c : cases) {
    auto file = ParseIni(c.text);
    ASSERT_TRUE(file) << c.name << ": " << file.error().text();
    EXPECT_EQ(file->Value(kDefaultSection, c.key), c.want) << c.name;
    // Has must agree with Value: a key with an empty value, such as "a =", still counts as
    // present.
    EXPECT_EQ(file->Has(kDefaultSection, c.key), c.want.has_value()) << c.name;
  }
}

// Section names are matched without case on lookup, so "agent" and "AGENT" both find [Agent]. A
// reference inside a section resolves through the default section (b takes a's 1) and through its
// own section (c reaches 1 through b).
TEST(IniTest, OtherSectionsAreReadWithTheirNamesLowerCased) {
  auto file = ParseIni("a = 1\n[Agent]\nb = %(a)s\nc = %(b)s\n");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->Value("agent", "b"), "1");
  EXPECT_EQ(file->Value("AGENT", "c"), "1");
  // Keys of a named section do not show through in the default section.
  EXPECT_FALSE(file->Has(kDefaultSection, "b"));
}

// Self-multiplying references would double the value on each of the 99 steps; resolution stops at the
// growth bound instead of exhausting memory.
TEST(IniTest, ReferenceGrowthIsBounded) {
  // Each step replaces both references with the other key's value, so the text about doubles per
  // step. The checks require the result to stay under kMaxReferenceGrowth plus a small margin, to
  // have grown past a quarter of that bound, and to still hold an unresolved %( reference.
  auto file = ParseIni("a = %(b)s%(b)s\nb = %(a)s%(a)s\n");
  ASSERT_TRUE(file);
  auto value = file->Value(kDefaultSection, "a");
  ASSERT_TRUE(value);
  EXPECT_LE(value->size(), 14 + kMaxReferenceGrowth);
  EXPECT_GT(value->size(), kMaxReferenceGrowth / 4);
  EXPECT_NE(value->find("%("), std::string::npos);
}

// Messages quote the offending line after trimming its blanks and line end, "\r\n" included. An
// unterminated backtick or triple-quoted value names both its opening text and the last line read,
// which is empty when the text ends in a line feed.
TEST(IniTest, ReaderErrors) {
  const struct {
    const char* text;
    const char* error;
  } cases[] = {
      {"a = 1\n[agent\nb = 2\n", "unclosed section: [agent"},
      {"a = 1\n  just words\r\n", "key-value delimiter not found: just words"},
      {"\"a\" 1\n", "key-value delimiter not found: \"a\" 1"},
      {"\"a = 1\n", "missing closing key quote: \"a = 1"},
      {"`a = 1\n", "missing closing key quote: `a = 1"},
      {"\"\"\"a\" = 1\n", "missing closing key quote: \"\"\"a\" = 1"},
      {"a = `one\ntwo\n", "missing closing key quote from '`one' to ''"},
      {"a = \"\"\"one\ntwo", "missing closing key quote from '\"\"\"one' to 'two'"},
      {"a = `", "missing closing key quote from '`' to ''"},
  };
  for (const auto& c : cases) {
    auto file = ParseIni(c.text);
    ASSERT_FALSE(file) << c.text;
    EXPECT_EQ(file.error().text(), c.error) << c.text;
  }
}

// On failure, ReadIniFile's message is "open <path>: " followed by the platform's text. A missing
// file is also tagged ErrorKind::kNotFound.
TEST(IniTest, ReadIniFileReportsThePlatformError) {
  testsupport::TempDir dir;
  auto missing = ReadIniFile(dir.File("none.ini"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dir.File("none.ini") + ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));

  // Only the phrase "is a directory" is required in the text for a directory path.
  auto directory = ReadIniFile(dir.str());
  ASSERT_FALSE(directory);
  EXPECT_NE(directory.error().text().find("is a directory"), std::string::npos) << directory.error().text();

  // The file starts with a UTF-8 byte-order mark and spells its key with capitals; the value must
  // still be found under the lower-case name.
  testsupport::WriteFile(dir.File("agent.ini"), "\xEF\xBB\xBF[DEFAULT]\nKey = v\n");
  auto read = ReadIniFile(dir.File("agent.ini"));
  ASSERT_TRUE(read) << read.error().text();
  EXPECT_EQ(read->Value(kDefaultSection, "key"), "v");
}

}  // namespace
}  // namespace corvantis::conf
