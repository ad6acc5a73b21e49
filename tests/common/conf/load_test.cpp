/*
 * Tests Load, which reads an INI file and builds a Config. Each key comes from its CORVANTIS_
 * environment variable when that is set and non-empty, and from the file's default section
 * otherwise. Any bad required key (account, apikey, intake, tags) fails the whole load with a
 * kBadFormat error naming the first one. A bad optional key is logged at Info and replaced with a
 * default. The fixture writes each text to agent.ini in a temporary directory and resets the
 * listed variables around every test and before each load. Lower-level tests call extractBoolean,
 * extractString and KeyExposure directly.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/conf/config.h"
#include "common/conf/extract.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace corvantis::conf {
namespace {

using testsupport::LogCapture;
using testsupport::TempDir;
using Env = std::map<std::string, std::string>;
using Strings = std::vector<std::string>;

// ClearEnvironment unsets exactly these names. A variable a case sets but that is missing from
// this list would survive into later cases.
constexpr const char* kVariables[] = {
    "CORVANTIS_ACCOUNT", "CORVANTIS_KEY",        "CORVANTIS_INTAKE",      "CORVANTIS_TAGS",
    "CORVANTIS_DOCKER",  "CORVANTIS_KUBERNETES", "CORVANTIS_CANARY_FLAG", "CORVANTIS_PROJECTS",
    "HTTP_PROXY",        "HTTPS_PROXY",
};

// A lower-case UUID, the only case the account pattern takes; the same text with upper-case hex is
// rejected.
const std::string kAccount = "0123abcd-4567-89ef-0123-456789abcdef";
const std::string kProject1 = "11111111-2222-3333-4444-555555555555";
const std::string kProject2 = "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee";
// Lies inside the 25 to 100 characters apikey accepts.
const std::string kKey = "k3y-for-tests-0123456789xyz";  // 27 characters
// Has a host of word characters and dots, a numeric port and exactly one path segment, the shape
// the intake check accepts.
const std::string kIntake = "https://intake.corvantis.test:8443/v1";

// The four required keys, valid.
std::string Required(const std::string& tags = "env:prod") {
  // The key order account, apikey, intake, tags matters: cases cut this text with substr at
  // "apikey" or "tags" to drop the keys before or after that point. tags may be replaced, or
  // emptied with "", which is valid.
  return "account = " + kAccount + "\napikey = " + kKey + "\nintake = " + kIntake + "\ntags = " + tags + "\n";
}

// Every key present and valid: Load logs nothing at Info.
std::string Complete() {
  // Gives every optional key an empty or false value. Cases slice the result from "intake" onward,
  // then add their own apikey and account lines.
  return Required() +
         "docker = false\nkubernetes = \ncanary = false\nprojects = \nhttp_proxy = \nhttps_proxy = \n";
}

// Concatenates n copies of s; an n of zero or less gives an empty string. Used to build keys from
// a multi-byte character.
std::string Repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

class LoadTest : public ::testing::Test {
 protected:
  // Clearing on both sides keeps variables set by one test from reaching the next test in the same
  // process.
  void SetUp() override { ClearEnvironment(); }
  void TearDown() override { ClearEnvironment(); }

  static void ClearEnvironment() {
    for (const char* v : kVariables) unsetenv(v);
  }
  static void SetEnvironment(const Env& env) {
    // The third argument 1 overwrites any value already set.
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
  }
  // Rewrites agent.ini and then sets exactly the given variables, so each call of Load sees only
  // this case's file and environment.
  std::expected<Config, Error> LoadText(const std::string& text, const Env& env = {}) {
    testsupport::WriteFile(dir_.File("agent.ini"), text);
    ClearEnvironment();
    SetEnvironment(env);
    return Load(dir_.File("agent.ini"));
  }
  // Does the same environment setup without a file, for tests that run the extract functions on a
  // parsed IniFile.
  std::expected<IniFile, Error> Parse(const std::string& text, const Env& env = {}) {
    ClearEnvironment();
    SetEnvironment(env);
    return ParseIni(text);
  }

  // Holds agent.ini and the other test files; every test gets its own directory through its
  // fixture instance.
  TempDir dir_;
};

// The error names the file key when the file value is missing or rejected, and names the variable
// when an environment value is rejected. Missing and rejected values get different messages. A key
// placed only under [agent] counts as missing, because only the default section is read.
TEST_F(LoadTest, FailuresNameTheFirstBadRequiredKey) {
  const struct {
    const char* name;
    std::string text;
    Env env;
    std::string error;
  } cases[] = {
      {"everything under a section",
       "[agent]\n" + Required(),
       {},
       "Bad format for configuration key (account): missing from env and config"},
      {"malformed environment beats a good file",
       Required(),
       {{"CORVANTIS_ACCOUNT", "not-a-uuid"}},
       "Bad format for configuration key (CORVANTIS_ACCOUNT): formatted incorrectly"},
      {"upper-case account",
       "account = 0123ABCD-4567-89ef-0123-456789abcdef\n" + Required().substr(Required().find("apikey")),
       {},
       "Bad format for configuration key (account): not found in env and not parsed from config"},
      {"first failing key wins",
       "account = x\napikey = short\n",
       {},
       "Bad format for configuration key (account): not found in env and not parsed from config"},
      {"no tags key",
       Required().substr(0, Required().find("tags")),
       {},
       "Bad format for configuration key (tags): missing from env and config"},
      {"tags with a comma",
       Required("a:1,b:2"),
       {},
       "Bad format for configuration key (tags): not found in env and not parsed from config"},
      {"tag without a value",
       Required("a:"),
       {},
       "Bad format for configuration key (tags): not found in env and not parsed from config"},
      {"malformed tags from the environment",
       Required(),
       {{"CORVANTIS_TAGS", "a:1,b:2"}},
       "Bad format for configuration key (CORVANTIS_TAGS): formatted incorrectly"},
      {"malformed intake from the environment",
       Required(),
       {{"CORVANTIS_INTAKE", "ftp://x/y"}},
       "Bad format for configuration key (CORVANTIS_INTAKE): formatted incorrectly"},
      {"short key from the environment",
       Required(),
       {{"CORVANTIS_KEY", std::string(24, 'k')}},
       "Bad format for configuration key (CORVANTIS_KEY): formatted incorrectly"},
  };
  for (const auto& c : cases) {
    auto config = LoadText(c.text, c.env);
    ASSERT_FALSE(config) << c.name;
    EXPECT_EQ(config.error().text(), c.error) << c.name;
    // Every one of these failures is tagged kBadFormat, whichever key caused it.
    EXPECT_TRUE(config.error().Is(ErrorKind::kBadFormat)) << c.name;
  }
}

// Read and parse errors come back unchanged and untagged with kBadFormat. They win even when every
// required key in the file is valid, as with the unclosed section here.
TEST_F(LoadTest, ReaderErrorsArePassedUp) {
  auto missing = Load(dir_.File("missing.ini"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dir_.File("missing.ini") + ": no such file or directory");
  EXPECT_FALSE(missing.error().Is(ErrorKind::kBadFormat));

  auto broken = LoadText(Required() + "[agent\n");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().text(), "unclosed section: [agent");
}

// Valid means http or https, a host of word characters and dots, an optional numeric port and
// exactly one non-empty path segment. The path may hold hyphens and underscores, but the host may
// not hold hyphens.
TEST_F(LoadTest, Intake) {
  const struct {
    std::string intake;
    bool valid;
  } cases[] = {
      {"https://intake.corvantis.test:8443/v1", true},
      {"http://127.0.0.1/in_take-2", true},
      {"https://intake2.example.com/v1", true},
      {"https://in-take.example.com:8443/v1", false},    // hyphen in the host
      {"https://intake.example.com:8443", false},        // no path segment
      {"https://intake.example.com/", false},            // empty path segment
      {"https://intake.example.com/v1/checkin", false},  // two path segments
      {"https://intake.example.com:port/v1", false},
      {"ftp://intake.example.com/v1", false},
  };
  for (const auto& c : cases) {
    // The empty tags value is valid, so only the intake can make these loads fail.
    auto config =
        LoadText("account = " + kAccount + "\napikey = " + kKey + "\nintake = " + c.intake + "\ntags =\n");
    EXPECT_EQ(config.has_value(), c.valid) << c.intake;
    if (config) {
      EXPECT_EQ(config->Intake, c.intake);
    } else {
      EXPECT_EQ(config.error().text(),
                "Bad format for configuration key (intake): not found in env and not parsed from config");
    }
  }
}

// Length is counted in characters, not bytes. 25 copies of the two-byte character pass although
// they take 50 bytes, and 101 copies fail as 101 characters. Bytes that are not UTF-8 fail at any
// length, here 30.
TEST_F(LoadTest, ApiKeyLengthCountsCharacters) {
  const std::string e = "\xC3\xA9";  // one character, two bytes
  const struct {
    const char* name;
    std::string key;
    bool valid;
  } cases[] = {
      {"24 characters", std::string(24, 'k'), false},    {"25 characters", std::string(25, 'k'), true},
      {"100 characters", std::string(100, 'k'), true},   {"101 characters", std::string(101, 'k'), false},
      {"25 two-byte characters", Repeat(e, 25), true},   {"24 two-byte characters", Repeat(e, 24), false},
      {"100 two-byte characters", Repeat(e, 100), true}, {"101 two-byte characters", Repeat(e, 101), false},
      {"invalid utf-8", std::string(30, '\xFF'), false},
  };
  for (const auto& c : cases) {
    // Each key is tried both as the file's apikey and as CORVANTIS_KEY; the two routes must give
    // the same answer.
    for (bool fromEnvironment : {false, true}) {
      std::string text = "account = " + kAccount + "\nintake = " + kIntake + "\ntags =\n";
      Env env;
      if (fromEnvironment) {
        env["CORVANTIS_KEY"] = c.key;
      } else {
        text += "apikey = " + c.key + "\n";
      }
      auto config = LoadText(text, env);
      EXPECT_EQ(config.has_value(), c.valid) << c.name << (fromEnvironment ? " (environment)" : " (file)");
      if (config) {
        // An accepted key is kept byte for byte, with no change to its encoding.
        EXPECT_EQ(config->Key, c.key) << c.name;
      }
    }
  }
}

// The record Load builds from a file and environment.
TEST_F(LoadTest, Records) {
  // Tags is a map sorted by key, OrderedTagKeys lists each key once in order of first appearance,
  // and TagStrings gives "key:value" in that order. Worked case: "b:2 a:1 b:3" gives the map {a:1,
  // b:3}, the order {b, a} and the strings {b:3, a:1}, so a repeated key keeps its first place but
  // takes its last value.
  const struct {
    const char* name;
    std::string text;
    Env env;
    std::string key;
    std::string kubernetes;
    std::map<std::string, std::string> tags;
    Strings orderedTags;
    Strings tagStrings;
    Strings projects;
  } cases[] = {
      {"APIKEY in capitals",
       "APIKEY = " + kKey + "\n" + Complete().substr(Complete().find("intake")) + "account = " + kAccount +
           "\n",
       {},
       kKey,
       "",
       {{"env", "prod"}},
       {"env"},
       {"env:prod"},
       {}},
      {"ApiKey mixed",
       "ApiKey = " + kKey + "x\n" + Complete().substr(Complete().find("intake")) + "account = " + kAccount +
           "\n",
       {},
       kKey + "x",
       "",
       {{"env", "prod"}},
       {"env"},
       {"env:prod"},
       {}},
      {"empty environment value ignored",
       Complete(),
       {{"CORVANTIS_ACCOUNT", ""}, {"CORVANTIS_KEY", ""}},
       kKey,
       "",
       {{"env", "prod"}},
       {"env"},
       {"env:prod"},
       {}},
      {"environment value containing =",
       Complete(),
       {{"CORVANTIS_KEY", "a=b=c-0123456789-0123456789"}, {"CORVANTIS_KUBERNETES", "cluster=east"}},
       "a=b=c-0123456789-0123456789",
       "cluster=east",
       {{"env", "prod"}},
       {"env"},
       {"env:prod"},
       {}},
      {"environment wins over the file",
       Complete(),
       {{"CORVANTIS_TAGS", "z:1 y:2"}},
       kKey,
       "",
       {{"y", "2"}, {"z", "1"}},
       {"z", "y"},
       {"z:1", "y:2"},
       {}},
      {"empty tags", Required(""), {}, kKey, "", {}, {}, {}, {}},
      {"a tag given twice",
       Required("b:2 a:1 b:3"),
       {},
       kKey,
       "",
       {{"a", "1"}, {"b", "3"}},
       {"b", "a"},
       {"b:3", "a:1"},
       {}},
      {"tags separated by runs of white space",
       Required("x.y:1\t \tz_-:v.2"),
       {},
       kKey,
       "",
       {{"x.y", "1"}, {"z_-", "v.2"}},
       {"x.y", "z_-"},
       {"x.y:1", "z_-:v.2"},
       {}},
      {"inline comment after the key",
       Required() + "apikey = " + kKey + " ; note\n",
       {},
       kKey,
       "",
       {{"env", "prod"}},
       {"env"},
       {"env:prod"},
       {}},
      {"backtick key keeps #",
       Required() + "apikey = `" + kKey + "#x`\n",
       {},
       kKey + "#x",
       "",
       {{"env", "prod"}},
       {"env"},
       {"env:prod"},
       {}},
      {"projects",
       Required() + "projects = " + kProject1 + ",  " + kProject2 + "\n",
       {},
       kKey,
       "",
       {{"env", "prod"}},
       {"env"},
       {"env:prod"},
       {kProject1, kProject2}},
      {"projects from the environment",
       Required(),
       {{"CORVANTIS_PROJECTS", kProject2 + "," + kProject1}},
       kKey,
       "",
       {{"env", "prod"}},
       {"env"},
       {"env:prod"},
       {kProject2, kProject1}},
      {"reference to another key",
       Required() + "cluster = east\nkubernetes = %(cluster)s-1\n",
       {},
       kKey,
       "east-1",
       {{"env", "prod"}},
       {"env"},
       {"env:prod"},
       {}},
  };
  // All rows share kAccount and kIntake and differ in the key, kubernetes, tags and projects.
  for (const auto& c : cases) {
    auto config = LoadText(c.text, c.env);
    ASSERT_TRUE(config) << c.name << ": " << config.error().text();
    EXPECT_EQ(config->Account, kAccount) << c.name;
    EXPECT_EQ(config->Key, c.key) << c.name;
    EXPECT_EQ(config->Intake, kIntake) << c.name;
    EXPECT_EQ(config->Kubernetes, c.kubernetes) << c.name;
    EXPECT_EQ(config->Tags, c.tags) << c.name;
    EXPECT_EQ(config->OrderedTagKeys, c.orderedTags) << c.name;
    EXPECT_EQ(config->TagStrings(), c.tagStrings) << c.name;
    EXPECT_EQ(config->Projects, c.projects) << c.name;
  }
}

// Optional keys: a bad or missing value is logged at Info and replaced; Load still succeeds.
TEST_F(LoadTest, OptionalKeys) {
  // The Info line for a projects value that is present but rejected: the prefix and the error text
  // are joined by a single space.
  const std::string badProjects =
      "Failed to read projects from config Bad format for configuration key (projects): not found in env and "
      "not parsed from config";
  const struct {
    const char* name;
    std::string extra;
    Env env;
    bool docker;
    bool canary;
    Strings projects;
    std::string httpProxy;
    std::string httpsProxy;
    Strings info;
  } cases[] = {
      {"all missing",
       "",
       {},
       false,
       false,
       {},
       "",
       "",
       {"Not running in docker mode.", "Not running in kubernetes mode.", "Not running in canary mode.",
        "Failed to read projects from config Bad format for configuration key (projects): missing from env "
        "and "
        "config",
        "No http_proxy set in config", "No https_proxy set in config"}},
      {"all present",
       "docker = 1\nkubernetes = k\ncanary = True\nprojects =\nhttp_proxy = http://p:3128\n"
       "https_proxy = http://u:pw@q:3129\n",
       {},
       true,
       true,
       {},
       "http://p:3128",
       "http://u:pw@q:3129",
       {}},
      {"docker yes",
       "docker = yes\nkubernetes = k\ncanary = F\nprojects =\nhttp_proxy =\nhttps_proxy =\n",
       {},
       false,
       false,
       {},
       "",
       "",
       {"Not running in docker mode."}},
      {"booleans from the environment",
       "docker = 0\nkubernetes = k\ncanary = 0\nprojects =\nhttp_proxy =\n"
       "https_proxy =\n",
       {{"CORVANTIS_DOCKER", "TRUE"}, {"CORVANTIS_CANARY_FLAG", "t"}},
       true,
       true,
       {},
       "",
       "",
       {}},
      {"bad boolean in the environment",
       "docker = 1\nkubernetes = k\ncanary = 1\nprojects =\nhttp_proxy =\n"
       "https_proxy =\n",
       {{"CORVANTIS_DOCKER", "yes"}, {"CORVANTIS_CANARY_FLAG", "on"}},
       false,
       false,
       {},
       "",
       "",
       {"Not running in docker mode.", "Not running in canary mode."}},
      {"projects with upper case",
       "docker = 0\nkubernetes = k\ncanary = 0\nprojects = " + kProject1 + "," +
           "AAAAAAAA-bbbb-cccc-dddd-eeeeeeeeeeee\nhttp_proxy =\nhttps_proxy =\n",
       {},
       false,
       false,
       {},
       "",
       "",
       {badProjects}},
      {"projects with blanks before the comma",
       "docker = 0\nkubernetes = k\ncanary = 0\nprojects = " + kProject1 + " ," + kProject2 +
           "\nhttp_proxy =\nhttps_proxy =\n",
       {},
       false,
       false,
       {},
       "",
       "",
       {badProjects}},
      {"proxies have no environment variable",
       "docker = 0\nkubernetes = k\ncanary = 0\nprojects =\n",
       {{"HTTP_PROXY", "http://inherited:1"}, {"HTTPS_PROXY", "http://inherited:2"}},
       false,
       false,
       {},
       "",
       "",
       {"No http_proxy set in config", "No https_proxy set in config"}},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    // A fresh LogCapture for each case gathers only that load's messages. The Info list must match
    // in order: docker, kubernetes, canary, projects, http_proxy, https_proxy. A kubernetes key
    // that is present but empty logs nothing. A rejected boolean, in the file ("yes") or in the
    // environment, is logged and gives false without falling back to the file's valid value.
    // HTTP_PROXY and HTTPS_PROXY are not read.
    auto config = LoadText(Required() + c.extra, c.env);
    ASSERT_TRUE(config) << c.name << ": " << config.error().text();
    EXPECT_EQ(config->Docker, c.docker) << c.name;
    EXPECT_EQ(config->Canary, c.canary) << c.name;
    EXPECT_EQ(config->Projects, c.projects) << c.name;
    EXPECT_EQ(config->HttpProxy, c.httpProxy) << c.name;
    EXPECT_EQ(config->HttpsProxy, c.httpsProxy) << c.name;
    EXPECT_EQ(logs.Messages("INFO"), c.info) << c.name;
  }
}

// Only 1, t, T, TRUE, true, True and the matching false spellings parse; mixed case such as tRUE
// and leading blanks are refused. A refused environment value names the variable with "does not
// parse to boolean". A refused file value names the file key with the general not-parsed message.
TEST_F(LoadTest, BooleanTexts) {
  const struct {
    const char* text;
    std::optional<bool> want;
  } cases[] = {
      {"1", true},  {"t", true},  {"T", true},  {"TRUE", true},   {"true", true},   {"True", true},
      {"0", false}, {"f", false}, {"F", false}, {"FALSE", false}, {"false", false}, {"False", false},
      {"yes", {}},  {"no", {}},   {"tRUE", {}}, {"2", {}},        {" true", {}},    {"on", {}},
  };
  for (const auto& c : cases) {
    for (bool fromEnvironment : {false, true}) {
      Env env;
      if (fromEnvironment) env["CORVANTIS_DOCKER"] = c.text;
      // Backticks carry a file value unchanged to the boolean parser, including the leading blank
      // of " true", which would otherwise be trimmed.
      auto file = Parse(fromEnvironment ? "" : std::string("docker = `") + c.text + "`\n", env);
      ASSERT_TRUE(file);
      auto value = extractBoolean(*file, "docker", "CORVANTIS_DOCKER");
      if (c.want) {
        ASSERT_TRUE(value) << c.text;
        EXPECT_EQ(*value, *c.want) << c.text;
        continue;
      }
      ASSERT_FALSE(value) << c.text;
      const BadFormatError& e = value.error();
      // The rejected text is kept in Value exactly as given in either source.
      EXPECT_EQ(e.Key, fromEnvironment ? "CORVANTIS_DOCKER" : "docker");
      EXPECT_EQ(e.Value, c.text);
      EXPECT_EQ(e.Message, fromEnvironment ? "does not parse to boolean"
                                           : "not found in env and not parsed from config");
    }
  }
}

// The whole error of each step: key, rejected value and message.
TEST_F(LoadTest, StepErrors) {
  const struct {
    const char* name;
    std::string text;
    Env env;
    BadFormatError want;
  } cases[] = {
      {"missing everywhere", "", {}, {"account", "", "missing from env and config"}},
      {"rejected in the file",
       "account = nope\n",
       {},
       {"account", "nope", "not found in env and not parsed from config"}},
      {"rejected in the environment, good in the file",
       "account = " + kAccount + "\n",
       {{"CORVANTIS_ACCOUNT", "x=y"}},
       {"CORVANTIS_ACCOUNT", "x=y", "formatted incorrectly"}},
      {"environment used although the file lacks the key",
       "",
       {{"CORVANTIS_ACCOUNT", "x"}},
       {"CORVANTIS_ACCOUNT", "x", "formatted incorrectly"}},
      {"trailing line feed rejected",
       "",
       {{"CORVANTIS_ACCOUNT", kAccount + "\n"}},
       {"CORVANTIS_ACCOUNT", kAccount + "\n", "formatted incorrectly"}},
  };
  for (const auto& c : cases) {
    auto file = Parse(c.text, c.env);
    ASSERT_TRUE(file) << c.name;
    // The environment is read first. A value found there is judged alone, even when the file holds
    // a valid one, and it is used even when the file lacks the key.
    auto value = extractString(*file, "account", "CORVANTIS_ACCOUNT", Pattern::kAccount);
    ASSERT_FALSE(value) << c.name;
    EXPECT_EQ(value.error().Key, c.want.Key) << c.name;
    EXPECT_EQ(value.error().Value, c.want.Value) << c.name;
    EXPECT_EQ(value.error().Message, c.want.Message) << c.name;
    // Text() is built from the key and the message only; the rejected value stays in Value and is
    // left out of the text.
    EXPECT_EQ(value.error().Text(),
              "Bad format for configuration key (" + c.want.Key + "): " + c.want.Message);
  }
}

// The first three trace lines must be the file path, then reading and setting account from config.
// An intake supplied through CORVANTIS_INTAKE must be reported as set from the environment. Every
// captured line, at any level, is then searched for the key's text.
TEST_F(LoadTest, TraceLinesNameKeysAndSourcesButNoValues) {
  LogCapture logs;
  auto config = LoadText(Complete(), {{"CORVANTIS_INTAKE", kIntake}});
  ASSERT_TRUE(config);
  Strings trace = logs.Messages("TRACE");
  ASSERT_GE(trace.size(), 3u);
  EXPECT_EQ(trace[0], "Reading configuration from " + dir_.File("agent.ini"));
  EXPECT_EQ(trace[1], "reading account from config");
  EXPECT_EQ(trace[2], "setting account from config");
  EXPECT_NE(std::find(trace.begin(), trace.end(), "setting intake from environment"), trace.end());
  for (const auto& line : logs.Lines()) EXPECT_EQ(line.raw.find(kKey), std::string::npos) << line.raw;
}

// The file's own bits decide, through a symbolic link too, and only a file that holds a key is a risk:
// a key from the environment is not in the file.
TEST_F(LoadTest, KeyExposureWhenOtherUsersMayReadTheKey) {
  namespace fs = std::filesystem;
  // exposed holds only when the target's bits let others read it (0644, 0604, 0444); group read
  // alone (0640) does not count. The file must also hold a non-empty apikey in its default
  // section.
  const struct {
    const char* name;
    std::string text;
    unsigned mode;
    bool link;  // asked about through a symbolic link that anyone may follow
    bool exposed;
  } cases[] = {
      {"owner only", Required(), 0600, false, false},
      {"owner and group", Required(), 0640, false, false},
      {"everyone reads", Required(), 0644, false, true},
      {"only others read", Required(), 0604, false, true},
      {"read-only for all", Required(), 0444, false, true},
      {"owner only, through a link", Required(), 0600, true, false},
      {"everyone reads, through a link", Required(), 0644, true, true},
      {"no key in the file", "account = " + kAccount + "\nintake = " + kIntake + "\n", 0644, false, false},
      {"empty key in the file", "apikey =\n", 0644, false, false},
      {"key in another section only", "[other]\napikey = " + kKey + "\n", 0644, false, false},
  };
  for (const auto& c : cases) {
    const std::string file = dir_.File("exposed.ini"), link = dir_.File("link.ini");
    // Removing the old link first lets create_symlink make it again in each case.
    fs::remove(link);
    testsupport::WriteFile(file, c.text);
    // fs::perms(c.mode) replaces all permission bits of the file itself. A link is followed to
    // these bits, not to the link's own.
    fs::permissions(file, fs::perms(c.mode));
    if (c.link) fs::create_symlink(file, link);
    const std::string asked = c.link ? link : file;
    // Returns the warning text when the key is exposed, and nullopt otherwise.
    std::optional<std::string> got = KeyExposure(asked);
    if (c.exposed) {
      EXPECT_EQ(got, "Configuration file " + asked + " is readable by other users and holds the API key")
          << c.name;
    } else {
      EXPECT_EQ(got, std::nullopt) << c.name;
    }
  }
  // A missing file gives nullopt, not a warning.
  EXPECT_EQ(KeyExposure(dir_.File("missing.ini")), std::nullopt);
}

}  // namespace
}  // namespace corvantis::conf
