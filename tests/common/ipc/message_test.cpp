/*
 * Tests how a ProtocolMessage becomes one line of text and back. Marshal writes a JSON object with
 * the keys Registration, Config, Settings and Heartbeat in that order, base64-encodes it and ends
 * it with a single line feed. AppendLine adds the twelve-byte prefix in front. Unmarshal reverses
 * this: the table-driven suite sets which lines it accepts (keys in any case, CR and LF skipped
 * inside the base64, a depth limit, invalid UTF-8 read as U+FFFD) and which it rejects. Further
 * tests cover HasInitialData, the String form that hides secrets, the full expiration range, error
 * texts that match json::Parse, and records left unchanged after a failed read.
 */
#include "common/ipc/message.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/datetime/datetime.h"
#include "common/json/json.h"
#include "common/text/base64.h"
#include "test_support.h"

namespace corvantis::ipc {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::Base64;

// The JSON text inside a marshalled line (the line feed removed).
std::string JsonOf(const std::string& marshaled) {
  // Marshal output ends in exactly one line feed, which the initial-message test checks, so
  // dropping the last byte leaves only base64 text to decode.
  auto json = text::DecodeBase64(std::string_view(marshaled).substr(0, marshaled.size() - 1));
  EXPECT_TRUE(json.has_value()) << marshaled;
  // The failure is already recorded by the EXPECT, so returning an empty string makes the caller's
  // comparison fail with readable output instead of throwing from value().
  return json.value_or("");
}

// Parses RFC 3339 text for test data; on failure it records the parse error and returns the zero
// Time, so the test goes on and fails visibly rather than crashing.
datetime::Time At(std::string_view text) {
  auto t = datetime::Parse(text);
  EXPECT_TRUE(t) << t.error().text();
  return t.value_or(datetime::Time());
}

// Fills every Config field the tests compare. Tags are listed as role then env while
// OrderedTagKeys keeps role, env; the marshalled JSON shows the tags object sorted as env, role
// and orderedTags unchanged, which tells the two apart.
conf::Config SampleConfig() {
  conf::Config c;
  c.Account = "0f8fad5b-d9cb-469f-a165-70867728950e";
  c.Key = "secret-api-key";
  c.Intake = "https://intake.example.test";
  c.Tags = {{"role", "db"}, {"env", "prod"}};
  c.OrderedTagKeys = {"role", "env"};
  c.Projects = {"7c9e6679-7425-40de-944b-e07fc1f90ae7"};
  c.HttpProxy = "http://user:pw@proxy.test:3128";
  return c;
}

// Fixes the exact bytes for a message that has only Heartbeat set, so any change in key order, key
// spelling, null handling or padding shows up here first.
TEST(MessageTest, HeartbeatGoldenBytes) {
  ProtocolMessage heartbeat;
  heartbeat.Heartbeat = true;
  auto marshaled = heartbeat.Marshal();
  ASSERT_TRUE(marshaled) << marshaled.error().text();
  EXPECT_EQ(*marshaled,
            "eyJSZWdpc3RyYXRpb24iOm51bGwsIkNvbmZpZyI6bnVsbCwiU2V0dGluZ3MiOm51bGwsIkhlYXJ0YmVhdCI6dHJ1ZX0=\n");
  std::string line;
  ASSERT_TRUE(heartbeat.AppendLine(line));
  // The prefix "[[_IPC_]] | " is nine bracket-and-letter bytes plus space, bar, space, which gives
  // the twelve checked next.
  EXPECT_EQ(line, "[[_IPC_]] | " + *marshaled);
  EXPECT_EQ(messagePrefix.size(), 12u);
}

// Settings keeps z before a because ordered_json keeps insertion order. The expiration keeps its
// single fractional digit .5 without padding. Config fields never set in SampleConfig (docker,
// kubernetes, canary, httpsProxy) are still written with their defaults.
TEST(MessageTest, InitialMessageCarriesAllFourKeysInOrder) {
  ProtocolMessage m;
  m.Registration = RegistrationData{"token-1", "agent-7", "sys-42", At("2027-01-02T03:04:05.5Z")};
  m.Config = SampleConfig();
  m.Settings = ordered_json::parse(R"({"z":1,"a":[true,null]})");
  auto marshaled = m.Marshal();
  ASSERT_TRUE(marshaled);
  // The first line feed being the last byte means the base64 is never wrapped, so a reader can
  // treat the whole line as one message.
  EXPECT_EQ(marshaled->find('\n'), marshaled->size() - 1) << "one line feed, at the end only";
  EXPECT_EQ(
      JsonOf(*marshaled),
      R"({"Registration":{"Auth":"token-1","Agent":"agent-7","SystemId":"sys-42","Expiration":"2027-01-02T03:04:05.5Z"},)"
      R"("Config":{"account":"0f8fad5b-d9cb-469f-a165-70867728950e","key":"secret-api-key",)"
      R"("intake":"https://intake.example.test","tags":{"env":"prod","role":"db"},"docker":false,)"
      R"("kubernetes":"","orderedTags":["role","env"],"canary":false,)"
      R"("projects":["7c9e6679-7425-40de-944b-e07fc1f90ae7"],"httpProxy":"http://user:pw@proxy.test:3128",)"
      R"("httpsProxy":""},"Settings":{"z":1,"a":[true,null]},"Heartbeat":false})");
}

TEST(MessageTest, RoundTripKeepsEveryMember) {
  ProtocolMessage m;
  // A one-nanosecond fraction checks that the expiration keeps full nanosecond precision through
  // the text form.
  m.Registration = RegistrationData{"token-1", "agent-7", "sys-42", At("2027-01-02T03:04:05.000000001Z")};
  m.Config = SampleConfig();
  m.Settings = ordered_json::parse(R"({"z":1,"a":"x"})");
  auto marshaled = m.Marshal();
  ASSERT_TRUE(marshaled);
  ProtocolMessage back;
  ASSERT_TRUE(back.Unmarshal(*marshaled));
  EXPECT_EQ(back.Registration, m.Registration);
  ASSERT_TRUE(back.Config);
  EXPECT_EQ(back.Config->Key, "secret-api-key");
  EXPECT_EQ(back.Config->Tags, m.Config->Tags);
  EXPECT_EQ(back.Config->OrderedTagKeys, m.Config->OrderedTagKeys);
  EXPECT_EQ(back.Config->Projects, m.Config->Projects);
  EXPECT_EQ(back.Config->HttpProxy, m.Config->HttpProxy);
  // Comparing dump text rather than values also checks that reading keeps the z-before-a key
  // order.
  EXPECT_EQ(back.Settings.dump(), R"({"z":1,"a":"x"})");
  EXPECT_FALSE(back.Heartbeat);
}

// One row of the Unmarshal table. When ok is false the other expectations are ignored. settings is
// compared with Settings.dump(), so a missing Settings is written as "null".
struct UnmarshalCase {
  std::string name;
  std::string line;  // as it follows the prefix, line end included
  bool ok;
  bool heartbeat;
  bool registration;
  std::string agent;
  std::string settings;  // JSON text
  std::string account;   // "" when no Config is expected
};

// Lets gtest print only the row name, instead of the whole struct with lines as long as the
// 70000-bracket case, when a row fails.
void PrintTo(const UnmarshalCase& c, std::ostream* os) { *os << c.name; }

class UnmarshalTest : public ::testing::TestWithParam<UnmarshalCase> {};

// Each row decodes one line into a fresh message and checks the status first. Only rows expected
// to succeed go on to check the members.
TEST_P(UnmarshalTest, Decodes) {
  const UnmarshalCase& c = GetParam();
  ProtocolMessage m;
  auto st = m.Unmarshal(c.line);
  ASSERT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().text());
  // Rows built by Bad carry no member expectations, so nothing past the status is checked for
  // them.
  if (!c.ok) return;
  EXPECT_EQ(m.Heartbeat, c.heartbeat);
  EXPECT_EQ(m.Registration.has_value(), c.registration);
  if (m.Registration) {
    EXPECT_EQ(m.Registration->Agent, c.agent);
  }
  EXPECT_EQ(m.Settings.dump(), c.settings);
  // Whether a Config is expected is taken from a non-empty account, so every row that expects a
  // Config must give a non-empty account.
  EXPECT_EQ(m.Config.has_value(), !c.account.empty());
  if (m.Config) {
    EXPECT_EQ(m.Config->Account, c.account);
  }
}

// Builds a line the way Marshal writes it, base64 plus a line feed and without the prefix, since
// Unmarshal is given what follows the prefix.
std::string Line(std::string_view json) { return Base64(json) + "\n"; }

// Every expectation is filled with false or empty only to complete the struct; Decodes returns
// right after the failed-status check.
UnmarshalCase Bad(std::string name, std::string line) {
  return {std::move(name), std::move(line), false, false, false, "", "", ""};
}

// The name lambda turns each row's name into the test name, so names must be unique and use only
// letters, digits and underscores, as gtest requires.
INSTANTIATE_TEST_SUITE_P(
    Lines, UnmarshalTest,
    ::testing::Values(
        UnmarshalCase{"Heartbeat",
                      Line(R"({"Registration":null,"Config":null,"Settings":null,"Heartbeat":true})"), true,
                      true, false, "", "null", ""},
        UnmarshalCase{"CarriageReturnAndLineFeed", Base64(R"({"Heartbeat":true})") + "\r\n", true, true,
                      false, "", "null", ""},
        UnmarshalCase{"LineBreaksInsideTheBase64",
                      [] {
                        // Settings makes the base64 longer than 16 characters, so the third piece
                        // is not empty and breaks fall in the middle of the encoding.
                        std::string b = Base64(R"({"Heartbeat":true,"Settings":{"k":"value"}})");
                        // Cuts the base64 after 8 and 16 characters and puts CR LF and then LF
                        // there. This shows line breaks are skipped anywhere in the text, not only
                        // at its end.
                        return b.substr(0, 8) + "\r\n" + b.substr(8, 8) + "\n" + b.substr(16) + "\n";
                      }(),
                      true, true, false, "", R"({"k":"value"})", ""},
        UnmarshalCase{"LowerCaseKeys",
                      Line(R"({"heartbeat":true,"settings":[1],"registration":{"agent":"a1"}})"), true, true,
                      true, "a1", "[1]", ""},
        UnmarshalCase{"MixedCaseConfigKeys", Line(R"({"CONFIG":{"ACCOUNT":"acc","HttpProxy":"p"}})"), true,
                      false, false, "", "null", "acc"},
        UnmarshalCase{"UnknownKeysIgnored",
                      Line(R"({"Heartbeat":true,"Extra":{"x":1},"Registration":{"Other":1}})"), true, true,
                      true, "", "null", ""},
        UnmarshalCase{"AbsentKeysNullOrFalse", Line("{}"), true, false, false, "", "null", ""},
        UnmarshalCase{"NullsLeaveMembersAbsent",
                      Line(R"({"Registration":null,"Config":null,"Heartbeat":null})"), true, false, false, "",
                      "null", ""},
        UnmarshalCase{"LaterKeyForTheSameMemberWins", Line(R"({"heartbeat":true,"Heartbeat":false})"), true,
                      false, false, "", "null", ""},
        UnmarshalCase{"JsonNullMessage", Line("null"), true, false, false, "", "null", ""},
        UnmarshalCase{"TextThatIsNotUtf8ReadsAsReplacementCharacters",
                      Line("{\"Registration\":{\"Agent\":\"a\xff\"},\"Settings\":{\"k\":\"clu\xe9ster\"}}"),
                      true, false, true, "a\xEF\xBF\xBD", "{\"k\":\"clu\xEF\xBF\xBDster\"}", ""},
        Bad("EmptyLine", "\n"), Bad("NothingAtAll", ""), Bad("NotBase64", "not base64!\n"),
        Bad("BadPaddingInTheMiddle", "QQ==QUFB\n"),
        Bad("TruncatedBase64", Base64(R"({"Heartbeat":true})").substr(1) + "\n"),
        Bad("NotJson", Line("{\"Heartbeat\":")), Bad("NotAnObject", Line("[1,2]")),
        Bad("HeartbeatNotBoolean", Line(R"({"Heartbeat":"yes"})")),
        Bad("RegistrationNotObject", Line(R"({"Registration":"x"})")),
        Bad("ExpirationNotRfc3339", Line(R"({"Registration":{"Expiration":"tomorrow"}})")),
        Bad("TagsNotStrings", Line(R"({"Config":{"tags":{"a":1}}})")),
        Bad("SettingsNestedTooDeep",
            Line(R"({"Settings":)" + std::string(70000, '[') + std::string(70000, ']') + "}")),
        // The message object and 255 levels of settings are the deepest document that may be read.
        UnmarshalCase{"SettingsAtTheDepthLimit",
                      Line(R"({"Settings":)" + std::string(255, '[') + std::string(255, ']') + "}"), true,
                      false, false, "", std::string(255, '[') + std::string(255, ']'), ""},
        Bad("SettingsOneLevelPastTheDepthLimit",
            Line(R"({"Settings":)" + std::string(256, '[') + std::string(256, ']') + "}")),
        // Every way a JSON text may be written reads the same, whichever way it is read.
        UnmarshalCase{
            "SpacesAroundEveryToken",
            Line(" \t\r\n{ \"Heartbeat\" :\ttrue ,\n\"Settings\" : \"s\" , \"x\" : [ 1 , { } ] }\n "), true,
            true, false, "", R"("s")", ""},
        UnmarshalCase{"EscapedKey", Line(R"({"Heart\u0062eat":true})"), true, true, false, "", "null", ""},
        UnmarshalCase{"SettingsStringWithEscapes", Line(R"({"Settings":"a\"b\\c\n\u00e9\ud83d\ude00"})"),
                      true, false, false, "", "\"a\\\"b\\\\c\\n\xC3\xA9\xF0\x9F\x98\x80\"", ""},
        UnmarshalCase{"SettingsStringEndingInAnEscapedBackslash",
                      Line(R"({"Settings":"ab\\","Heartbeat":true})"), true, true, false, "", R"("ab\\")",
                      ""},
        UnmarshalCase{"SettingsStringWithBracketsAndQuotes",
                      Line(R"({"Settings":{"k":"}]\"{["},"Heartbeat":true})"), true, true, false, "",
                      R"({"k":"}]\"{["})", ""},
        UnmarshalCase{"NonAsciiSettingsString", Line("{\"Settings\":\"clu\xC3\xA9ster\"}"), true, false,
                      false, "", "\"clu\xC3\xA9ster\"", ""},
        UnmarshalCase{"NumbersAndLiterals",
                      Line(R"({"Settings":[-1,18446744073709551615,1.5e3,true,false,null]})"), true, false,
                      false, "", "[-1,18446744073709551615,1500.0,true,false,null]", ""},
        // A repeated key keeps one value, the last, as in the parsed document: the first is never decoded.
        UnmarshalCase{"RepeatedKeyOnlyTheLastValueCounts", Line(R"({"Heartbeat":"yes","Heartbeat":true})"),
                      true, true, false, "", "null", ""},
        UnmarshalCase{"ByteOrderMark", Line("\xEF\xBB\xBF{\"Heartbeat\":true}"), true, true, false, "",
                      "null", ""},
        Bad("TrailingComma", Line(R"({"Heartbeat":true,})")),
        Bad("TextAfterTheObject", Line(R"({"Heartbeat":true} x)")),
        Bad("TwoObjects", Line(R"({"Heartbeat":true}{})")),
        Bad("UnterminatedSettingsString", Line(R"({"Settings":"abc})")),
        Bad("ControlCharacterInSettingsString", Line("{\"Settings\":\"a\x01b\"}")),
        Bad("BrokenLiteral", Line(R"({"Heartbeat":tru})")),
        Bad("BrokenValueOfAnUnknownKey", Line(R"({"Extra":[1,,2],"Heartbeat":true})")),
        Bad("MismatchedBrackets", Line(R"({"Settings":[1}})")),
        Bad("MissingColon", Line(R"({"Heartbeat" true})")),
        // The base64 rules: carriage returns and line feeds are skipped anywhere, nothing else is.
        UnmarshalCase{"NonZeroBitsBeforeThePadding", "e31=\n", true, false, false, "", "null", ""},
        Bad("SpaceInsideTheBase64", Base64(R"({"Heartbeat":true})").insert(4, " ") + "\n"),
        Bad("TabInsideTheBase64", Base64(R"({"Heartbeat":true})").insert(4, "\t") + "\n"),
        Bad("LeadingSpace", " " + Base64(R"({"Heartbeat":true})") + "\n"),
        Bad("TrailingSpace", Base64(R"({"Heartbeat":true})") + " \n"), Bad("UrlSafeAlphabet", "e30-\n"),
        Bad("ThreePaddingCharacters", "QQ===\n"), Bad("PaddingOnly", "====\n"),
        Bad("ByteAboveAscii", "e30\xff\n")),
    [](const ::testing::TestParamInfo<UnmarshalCase>& info) { return info.param.name; });

// HasInitialData is expected to be true only in the first case, where Registration and Config are
// set and Settings is a non-null value, even an empty object. A lone heartbeat, null Settings, or
// a missing Registration or Config each give false.
TEST(MessageTest, HasInitialData) {
  struct Case {
    const char* name;
    bool registration, config;
    ordered_json settings;
    bool heartbeat;
    bool want;
  };
  const std::vector<Case> cases = {
      {"all three", true, true, ordered_json::object(), false, true},
      {"heartbeat", false, false, nullptr, true, false},
      {"settings null", true, true, nullptr, false, false},
      {"no registration", false, true, ordered_json::array(), false, false},
      {"no config", true, false, 0, false, false},
  };
  for (const Case& c : cases) {
    ProtocolMessage m;
    // A default RegistrationData is enough, because only whether the member is present matters
    // here.
    if (c.registration) m.Registration = RegistrationData{};
    if (c.config) m.Config = conf::Config();
    m.Settings = c.settings;
    m.Heartbeat = c.heartbeat;
    EXPECT_EQ(m.HasInitialData(), c.want) << c.name;
  }
}

// String shows Registration only as present or absent and writes Config through Config::String.
// The searches that follow check that no token, agent id, API key or proxy credentials appear in
// the output.
TEST(MessageTest, TextFormHidesTheRegistrationAndTheApiKey) {
  ProtocolMessage m;
  m.Registration = RegistrationData{"token-secret", "agent-7", "sys-42", At("2027-01-02T03:04:05Z")};
  m.Config = SampleConfig();
  m.Settings = ordered_json::parse(R"({"interval":5})");
  const std::string text = m.String();
  EXPECT_EQ(text, "{Registration:present Config:{" + m.Config->String() +
                      R"(} Settings:{"interval":5} Heartbeat:false})");
  EXPECT_EQ(text.find("token-secret"), std::string::npos);
  EXPECT_EQ(text.find("agent-7"), std::string::npos);
  EXPECT_EQ(text.find("secret-api-key"), std::string::npos);
  EXPECT_EQ(text.find(":pw@"), std::string::npos);

  ProtocolMessage heartbeat;
  heartbeat.Heartbeat = true;
  // With nothing set, the optional members print as absent and Settings as null.
  EXPECT_EQ(heartbeat.String(), "{Registration:absent Config:absent Settings:null Heartbeat:true}");
}

// A configuration value that is not UTF-8 reaches the module with each invalid byte as U+FFFD.
TEST(MessageTest, TextThatIsNotUtf8IsSentAsReplacementCharacters) {
  // Each invalid sequence is tested: a lone 0xff, 0xe9 not followed by continuation bytes, 0xfe in
  // a Settings key, and a truncated 0xc3 in a value. Each must come out as EF BF BD (U+FFFD), in
  // keys as well as in values.
  ProtocolMessage m;
  m.Registration = RegistrationData{"tok", "agent\xff", "sys", At("2027-01-02T03:04:05Z")};
  m.Config = SampleConfig();
  m.Config->Kubernetes = "clu\xe9ster";
  m.Settings = ordered_json{{"k\xfe", "v\xc3"}};
  auto marshaled = m.Marshal();
  ASSERT_TRUE(marshaled) << marshaled.error().text();
  const std::string json = JsonOf(*marshaled);
  EXPECT_NE(json.find("\"kubernetes\":\"clu\xEF\xBF\xBDster\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"Settings\":{\"k\xEF\xBF\xBD\":\"v\xEF\xBF\xBD\"}"), std::string::npos) << json;

  ProtocolMessage back;
  ASSERT_TRUE(back.Unmarshal(*marshaled));
  ASSERT_TRUE(back.Config);
  EXPECT_EQ(back.Config->Kubernetes, "clu\xEF\xBF\xBDster");
  EXPECT_EQ(back.Registration->Agent, "agent\xEF\xBF\xBD");
  // The replacement is valid UTF-8, so reading the line back gives the same replaced text with no
  // further change.
  EXPECT_EQ(back.Settings["k\xEF\xBF\xBD"], "v\xEF\xBF\xBD");
}

// The expiration crosses the pipe as written over the whole date-time range; a registration without
// one carries the zero date-time, year 1.
TEST(MessageTest, ExpirationRoundTripsOverTheWholeRange) {
  // The 1677 and 2263 cases lie outside the span a signed 64-bit count of nanoseconds from 1970
  // can hold. Together with year 1 and Time::Max, they show the full range crosses the pipe both
  // ways.
  const std::vector<std::pair<datetime::Time, std::string>> cases = {
      {datetime::Time(), "0001-01-01T00:00:00Z"},
      {At("1677-01-01T00:00:00.25Z"), "1677-01-01T00:00:00.25Z"},
      {At("2263-01-01T00:00:00.000000001Z"), "2263-01-01T00:00:00.000000001Z"},
      {datetime::Time::Max(), "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& [expiration, text] : cases) {
    ProtocolMessage m;
    m.Registration = RegistrationData{"token-1", "agent-7", "sys-42", expiration};
    auto marshaled = m.Marshal();
    ASSERT_TRUE(marshaled) << text;
    EXPECT_NE(JsonOf(*marshaled).find("\"Expiration\":\"" + text + "\""), std::string::npos)
        << JsonOf(*marshaled);
    ProtocolMessage back;
    ASSERT_TRUE(back.Unmarshal(*marshaled)) << text;
    ASSERT_TRUE(back.Registration) << text;
    EXPECT_EQ(back.Registration->Expiration, expiration) << text;
  }
  // A registration built without an expiration must read back equal to a default RegistrationData,
  // zero expiration included.
  ProtocolMessage zero;
  zero.Registration = RegistrationData{};
  auto marshaled = zero.Marshal();
  ASSERT_TRUE(marshaled);
  ProtocolMessage back;
  ASSERT_TRUE(back.Unmarshal(*marshaled));
  EXPECT_EQ(back.Registration, RegistrationData{});
}

// The text of a parse error is json::Parse's for the whole message, whichever way the line is read.
TEST(MessageTest, ParseErrorsAreThoseOfTheWholeText) {
  // Every text is invalid JSON. Unmarshal must fail with the same error text json::Parse gives for
  // the whole text, even when the fault sits after members that could be read alone. The NUL cases
  // pass an explicit length, since a plain literal would end at the NUL.
  const std::vector<std::string> texts = {
      R"({"Heartbeat":true,})",
      R"({"Heartbeat":tru})",
      R"({"Extra":[1,,2]})",
      R"({"Settings":"a)",
      R"({"Settings":[1}})",
      R"({"Heartbeat" true})",
      R"({"Heartbeat":true} x)",
      // A value read on its own must not be taken where the whole text refuses it: a byte-order mark
      // counts only before the whole text, and a NUL ends nothing.
      "{\"Heartbeat\":\xEF\xBB\xBFtrue}",
      "{\"Settings\":\xEF\xBB\xBF\"s\"}",
      "{\"Settings\":\xEF\xBB\xBF[1]}",
      std::string("{\"Heartbeat\":true\0junk}", 23),
      std::string("{\"Settings\":1\0}", 15),
      std::string("{\"Heartbeat\":true}\0", 19),
  };
  for (const std::string& text : texts) {
    auto want = json::Parse<ordered_json>(text);
    ProtocolMessage m;
    auto st = m.Unmarshal(Line(text));
    // Checking want as well guards the table itself: a text json::Parse accepted would make the
    // comparison meaningless.
    EXPECT_FALSE(want) << text;
    EXPECT_FALSE(st) << text;
    if (!want && !st) {
      EXPECT_EQ(st.error().text(), want.error().text()) << text;
    }
  }
}

// A failed line leaves the record as it was, even when a member before the fault was readable.
TEST(MessageTest, ParseErrorLeavesTheRecordAlone) {
  // Heartbeat and Settings can be read before the broken Extra value. Both must stay as they were,
  // so nothing may be assigned until the whole line has been read.
  ProtocolMessage m;
  m.Settings = "before";
  ASSERT_FALSE(m.Unmarshal(Line(R"({"Heartbeat":true,"Settings":"after","Extra":[1,,2]})")));
  EXPECT_FALSE(m.Heartbeat);
  EXPECT_EQ(m.Settings, "before");
}

// Settings strings are written exactly as json::Dump writes them, and their base64 is that of the whole
// JSON text whatever the lengths of its pieces (each length modulo 3 is tried).
TEST(MessageTest, SettingsStringsAreWrittenAsJsonDumpWritesThem) {
  // The values cover escapes, control bytes, DEL, valid and invalid UTF-8, and a 102400-byte
  // string (100 << 10) that makes the base64 long.
  std::vector<std::string> values = {
      "",        "plain",           "with \"quote\"", "back\\slash", "ctl\x01\x1f",
      "del\x7f", "clu\xC3\xA9ster", "bad\xff",        "tab\there",   std::string(100 << 10, 's'),
  };
  // Strings of 1 to 6 x's change the JSON length one byte at a time, so the total length takes
  // each remainder modulo 3 twice and every padding form is tried.
  for (size_t n = 1; n <= 6; ++n) values.push_back(std::string(n, 'x'));
  for (const std::string& value : values) {
    for (bool heartbeat : {false, true}) {
      ProtocolMessage m;
      m.Settings = value;
      m.Heartbeat = heartbeat;
      // The expected JSON is built by hand, with json::Dump writing the Settings value, so Marshal
      // must match Dump byte for byte within the full message.
      const std::string json = R"({"Registration":null,"Config":null,"Settings":)" + json::Dump(m.Settings) +
                               (heartbeat ? R"(,"Heartbeat":true})" : R"(,"Heartbeat":false})");
      auto marshaled = m.Marshal();
      ASSERT_TRUE(marshaled) << value.substr(0, 20);
      EXPECT_EQ(*marshaled, Base64(json) + "\n") << value.substr(0, 20);
      ProtocolMessage back;
      ASSERT_TRUE(back.Unmarshal(*marshaled)) << value.substr(0, 20);
      // The expected value comes from Dump then Parse, not from the original string, because
      // invalid bytes such as 0xff come back as U+FFFD.
      EXPECT_EQ(back.Settings, *json::Parse<ordered_json>(json::Dump(m.Settings))) << value.substr(0, 20);
      EXPECT_EQ(back.Heartbeat, heartbeat);
    }
  }
}

}  // namespace
}  // namespace corvantis::ipc
