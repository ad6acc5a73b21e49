#include "common/ipc/message.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <string>
#include <vector>

#include "common/ipc/rfc3339.h"
#include "test_support.h"

namespace corvantis::ipc {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::Base64;

// The JSON text inside a marshalled line (the line feed removed).
std::string JsonOf(const std::string& marshaled) {
  std::string b64 = marshaled.substr(0, marshaled.size() - 1);
  std::string out(b64.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(b64.data()), static_cast<int>(b64.size()));
  EXPECT_GE(n, 0);
  while (!b64.empty() && b64.back() == '=') {
    b64.pop_back();
    out.pop_back();
  }
  return out;
}

Time At(int y, unsigned mo, unsigned d, int h, int mi, int s, long nanos = 0) {
  return Time(std::chrono::sys_days(std::chrono::year{y} / std::chrono::month{mo} / std::chrono::day{d}) +
              std::chrono::hours(h) + std::chrono::minutes(mi) + std::chrono::seconds(s) +
              std::chrono::nanoseconds(nanos));
}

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

TEST(MessageTest, HeartbeatGoldenBytes) {
  ProtocolMessage heartbeat;
  heartbeat.Heartbeat = true;
  auto marshaled = heartbeat.Marshal();
  ASSERT_TRUE(marshaled) << marshaled.error().text();
  EXPECT_EQ(*marshaled,
            "eyJSZWdpc3RyYXRpb24iOm51bGwsIkNvbmZpZyI6bnVsbCwiU2V0dGluZ3MiOm51bGwsIkhlYXJ0YmVhdCI6dHJ1ZX0=\n");
  std::string line;
  ASSERT_TRUE(heartbeat.AppendLine(line));
  EXPECT_EQ(line, "[[_IPC_]] | " + *marshaled);
  EXPECT_EQ(messagePrefix.size(), 12u);
}

TEST(MessageTest, InitialMessageCarriesAllFourKeysInOrder) {
  ProtocolMessage m;
  m.Registration = RegistrationData{"token-1", "agent-7", "sys-42", At(2027, 1, 2, 3, 4, 5, 500'000'000)};
  m.Config = SampleConfig();
  m.Settings = ordered_json::parse(R"({"z":1,"a":[true,null]})");
  auto marshaled = m.Marshal();
  ASSERT_TRUE(marshaled);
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
  m.Registration = RegistrationData{"token-1", "agent-7", "sys-42", At(2027, 1, 2, 3, 4, 5, 1)};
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
  EXPECT_EQ(back.Settings.dump(), R"({"z":1,"a":"x"})");
  EXPECT_FALSE(back.Heartbeat);
}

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

void PrintTo(const UnmarshalCase& c, std::ostream* os) { *os << c.name; }

class UnmarshalTest : public ::testing::TestWithParam<UnmarshalCase> {};

TEST_P(UnmarshalTest, Decodes) {
  const UnmarshalCase& c = GetParam();
  ProtocolMessage m;
  auto st = m.Unmarshal(c.line);
  ASSERT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().text());
  if (!c.ok) return;
  EXPECT_EQ(m.Heartbeat, c.heartbeat);
  EXPECT_EQ(m.Registration.has_value(), c.registration);
  if (m.Registration) {
    EXPECT_EQ(m.Registration->Agent, c.agent);
  }
  EXPECT_EQ(m.Settings.dump(), c.settings);
  EXPECT_EQ(m.Config.has_value(), !c.account.empty());
  if (m.Config) {
    EXPECT_EQ(m.Config->Account, c.account);
  }
}

std::string Line(std::string_view json) { return Base64(json) + "\n"; }

UnmarshalCase Bad(std::string name, std::string line) {
  return {std::move(name), std::move(line), false, false, false, "", "", ""};
}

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
                        std::string b = Base64(R"({"Heartbeat":true,"Settings":{"k":"value"}})");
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
            Line(R"({"Settings":)" + std::string(70000, '[') + std::string(70000, ']') + "}"))),
    [](const ::testing::TestParamInfo<UnmarshalCase>& info) { return info.param.name; });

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
    if (c.registration) m.Registration = RegistrationData{};
    if (c.config) m.Config = conf::Config();
    m.Settings = c.settings;
    m.Heartbeat = c.heartbeat;
    EXPECT_EQ(m.HasInitialData(), c.want) << c.name;
  }
}

TEST(MessageTest, TextFormHidesTheRegistrationAndTheApiKey) {
  ProtocolMessage m;
  m.Registration = RegistrationData{"token-secret", "agent-7", "sys-42", At(2027, 1, 2, 3, 4, 5)};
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
  EXPECT_EQ(heartbeat.String(), "{Registration:absent Config:absent Settings:null Heartbeat:true}");
}

// A configuration value that is not UTF-8 reaches the module with each invalid byte as U+FFFD.
TEST(MessageTest, TextThatIsNotUtf8IsSentAsReplacementCharacters) {
  ProtocolMessage m;
  m.Registration = RegistrationData{"tok", "agent\xff", "sys", At(2027, 1, 2, 3, 4, 5)};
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
  EXPECT_EQ(back.Settings["k\xEF\xBF\xBD"], "v\xEF\xBF\xBD");
}

TEST(Rfc3339Test, Format) {
  const std::vector<std::pair<Time, std::string>> cases = {
      {At(2026, 3, 1, 12, 0, 0), "2026-03-01T12:00:00Z"},
      {At(2026, 3, 1, 12, 0, 0, 500'000'000), "2026-03-01T12:00:00.5Z"},
      {At(2026, 3, 1, 12, 0, 0, 1), "2026-03-01T12:00:00.000000001Z"},
      {At(1969, 12, 31, 23, 59, 59, 250'000'000), "1969-12-31T23:59:59.25Z"},
      {Time{}, "1970-01-01T00:00:00Z"},
  };
  for (const auto& [t, text] : cases) {
    EXPECT_EQ(FormatRFC3339(t), text);
    auto back = ParseRFC3339(text);
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, t) << text;
  }
}

TEST(Rfc3339Test, Parse) {
  struct Case {
    std::string text;
    std::optional<Time> want;
  };
  const std::vector<Case> cases = {
      {"2026-03-01T14:00:00+02:00", At(2026, 3, 1, 12, 0, 0)},
      {"2026-03-01T06:30:00-05:30", At(2026, 3, 1, 12, 0, 0)},
      {"2026-03-01t12:00:00.123z", At(2026, 3, 1, 12, 0, 0, 123'000'000)},
      {"2024-02-29T00:00:00Z", At(2024, 2, 29, 0, 0, 0)},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2026-13-01T00:00:00Z", std::nullopt},
      {"2026-03-01T24:00:00Z", std::nullopt},
      {"2026-03-01T12:00:00", std::nullopt},
      {"2026-03-01 12:00:00Z", std::nullopt},
      {"2026-03-01T12:00:00.Z", std::nullopt},
      {"2026-03-01T12:00:00.1234567891Z", std::nullopt},
      {"2026-03-01T12:00:00Z ", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},  // beyond the nanosecond clock: refused, not wrapped
      {"9999-12-31T23:59:59Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto got = ParseRFC3339(c.text);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.text;
    if (got) {
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_TRUE(got.error().text().starts_with("parsing time \"" + c.text + "\": ")) << got.error().text();
    }
  }
}

}  // namespace
}  // namespace corvantis::ipc
