/*
 * Tests for the status reports that read the agent's and the base program's state files from a
 * data directory and judge their health. State is encoded to JSON with keys in a fixed order and
 * decoded back, and malformed text is refused with an error whose prefix names the cause.
 * EvaluateAgent turns an AgentState, the current time and a liveness callback into a code and a
 * list of problems. RenderAgent and the report functions turn that verdict into a table or raw
 * JSON. Helpers build a healthy agent at a fixed "now" and fake which pids are alive, so every
 * verdict is deterministic. Rejected versions and the last rollback are kept in their own files
 * and appended to both reports.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/datetime/datetime.h"
#include "common/platform/process.h"
#include "common/status/report.h"
#include "common/status/rollback.h"
#include "common/status/state.h"
#include "support/temp_dir.h"

namespace corvantis::status {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Dereferences the parse result unchecked, so it is used only with literal timestamps known to
// parse.
datetime::Time At(const char* text) { return *datetime::Parse(text); }

// `text` as it stands between the quotes of a JSON string (a Windows path's backslashes doubled).
std::string JsonText(const std::string& text) {
  // Dumping a JSON string yields it wrapped in quotes with escapes applied; cutting the first and
  // last character leaves the escaped body, e.g. a path holding one backslash comes back with two.
  const std::string quoted = nlohmann::json(text).dump();
  return quoted.substr(1, quoted.size() - 2);
}

const datetime::Time kNow = At("2026-12-15T12:00:00Z");
constexpr int64_t kAgentPid = 4242;

AliveFn AliveOnly(std::vector<int64_t> pids) {
  // The pid list is captured by value, so the callback stays usable after the caller's vector is
  // gone.
  return [pids](int64_t pid) { return std::find(pids.begin(), pids.end(), pid) != pids.end(); };
}

ModuleState Module(const std::string& name, std::string_view state, int64_t pid, int64_t restarts,
                   const std::string& error = "") {
  ModuleState m;
  m.Name = name;
  m.Version = "1.0";
  m.State = state;
  m.Pid = pid;
  m.Group = pid;
  // A pid of 0 stands for a module with no process: its start ticks are 0 and its last-message
  // time is the zero time, which encodes as "lastMessageAt":null.
  m.StartTicks = pid ? 8812345 : 0;
  m.StartedAt = At("2026-12-15T11:00:00Z");
  m.Restarts = restarts;
  m.LastMessageAt = pid ? At("2026-12-15T11:59:58.5Z") : datetime::Time();
  m.LastError = error;
  return m;
}

// A healthy agent: started an hour ago, checked in a minute ago with a 300 s interval.
AgentState Healthy() {
  AgentState s;
  s.Version = "2.2.0.abc";
  s.Pid = kAgentPid;
  s.StartedAt = At("2026-12-15T11:00:00Z");
  s.ConfigFile = "/etc/corvantis/agent.ini";
  // The fraction is kept in the encoded file (".25Z") but dropped when shown in messages
  // ("11:59:59Z").
  s.WrittenAt = At("2026-12-15T11:59:59.25Z");
  // The last success is 60 s before kNow and the interval is 300 s, so the 600 s allowance (twice
  // the interval) is far from used up.
  s.Registration = {.Agent = "agent-7",
                    .Expiration = At("2099-01-02T03:04:05Z"),
                    .CheckinIn = 300,
                    .LastCheckinAt = At("2026-12-15T11:59:00Z"),
                    .LastOutcome = "ok",
                    .LastSuccessAt = At("2026-12-15T11:59:00Z"),
                    .ConsecutiveErrors = 0,
                    .NextCheckinAt = At("2026-12-15T12:04:00Z")};
  s.Modules = {Module("cpu", kRunning, 4243, 0)};
  return s;
}

TEST(AgentStateFile, RoundTripsAndNamesItsKeysInOrder) {
  AgentState s = Healthy();
  s.Modules.push_back(Module("disk", kRestarting, 0, 3, "exited unexpectedly: exit status 1"));
  s.Registration.Expired = true;
  const std::string text = EncodeAgentState(s);
  // The expired flag is encoded after nextCheckinAt, as the last key of the registration object.
  EXPECT_NE(text.find(R"("nextCheckinAt":"2026-12-15T12:04:00Z","expired":true})"), std::string::npos)
      << text;
  EXPECT_TRUE(
      text.starts_with(R"({"version":"2.2.0.abc","pid":4242,"startedAt":"2026-12-15T11:00:00Z",)"
                       R"("configFile":"/etc/corvantis/agent.ini","writtenAt":"2026-12-15T11:59:59.25Z",)"
                       R"("registration":{"agent":"agent-7","expiration":"2099-01-02T03:04:05Z",)"
                       R"("checkinIn":300,)"))
      << text;
  EXPECT_NE(text.find(R"({"name":"cpu","version":"1.0","state":"running","pid":4243,"pgid":4243,)"
                      R"("startTicks":8812345,"startedAt":"2026-12-15T11:00:00Z",)"),
            std::string::npos)
      << text;
  // A zero last-message time encodes as null, not as a zero timestamp, and the round trip below
  // must turn it back into the zero time.
  EXPECT_NE(
      text.find(R"({"name":"disk","version":"1.0","state":"restarting","pid":0,"pgid":0,"startTicks":0,)"
                R"("startedAt":"2026-12-15T11:00:00Z","restarts":3,"lastMessageAt":null,)"
                R"("lastError":"exited unexpectedly: exit status 1"})"),
      std::string::npos)
      << text;
  auto back = DecodeAgentState(text);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, s);

  BaseState b{.Version = "2.0.6.abc",
              .Pid = 10,
              .StartedAt = At("2026-12-15T10:00:00Z"),
              .AgentExecutable = "/usr/lib/corvantis/corvantis-config",
              .AgentPid = 11,
              .AgentStartedAt = datetime::Time()};
  // A zero AgentStartedAt must also survive encoding and decoding unchanged.
  auto baseBack = DecodeBaseState(EncodeBaseState(b));
  ASSERT_TRUE(baseBack) << baseBack.error().text();
  EXPECT_EQ(*baseBack, b);
}

TEST(AgentStateFile, DecodingRefusesWhatIsNotTheAgentsFile) {
  const struct {
    std::string text;
    // Only a prefix is compared because text after "not valid JSON: " comes from the JSON parser.
    std::string error;  // the start of the error
  } cases[] = {
      {"", "not valid JSON: "},
      {R"({"version":"2.2.0","pid":42,"modu)", "not valid JSON: "},  // torn
      {"pid=42", "not valid JSON: "},
      {"[1,2]", "unexpected contents: the document is not a JSON object"},
      {R"({"pid":"42"})", "unexpected contents: \"pid\" is not an integer"},
      {R"({"startedAt":"yesterday"})", "unexpected contents: \"startedAt\": parsing time"},
      {R"({"registration":[]})", "unexpected contents: \"registration\" is not a JSON object"},
      {R"({"modules":{}})", "unexpected contents: \"modules\" is not a JSON array"},
      {R"({"modules":[7]})", "unexpected contents: a module is not a JSON object"},
      {R"({"modules":[{"name":7}]})", "unexpected contents: "},
  };
  for (const auto& c : cases) {
    auto got = DecodeAgentState(c.text);
    ASSERT_FALSE(got) << c.text;
    // Each case must fail; a partly parsed state is never returned.
    EXPECT_TRUE(got.error().text().starts_with(c.error)) << c.text << ": " << got.error().text();
  }
  // Unknown keys and nulls are the zero value.
  auto sparse = DecodeAgentState(R"({"pid":7,"future":{"x":1},"registration":null,"modules":null})");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->Pid, 7);
  EXPECT_TRUE(sparse->Modules.empty());
}

TEST(CheckinInterval, HeldWithinZeroAndACentury) {
  using std::chrono::nanoseconds;
  // A century is 100 * 365 days = 3,153,600,000 s; the interval is clamped to [0,
  // kMaxCheckinInterval], which the cases show to be that century.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kCenturyInSeconds = int64_t{100} * 365 * 24 * 3600;
  const struct {
    int64_t checkinIn;
    nanoseconds unit;
    nanoseconds want;
  } cases[] = {
      {300, 1s, 300s},
      {0, 1s, 0s},
      {-5, 1s, 0s},
      {std::numeric_limits<int64_t>::min(), 1s, 0s},
      {kCenturyInSeconds, 1s, kMaxCheckinInterval},
      {kCenturyInSeconds + 1, 1s, kMaxCheckinInterval},
      {10'000'000'000, 1s, kMaxCheckinInterval},
      {kMax, 1s, kMaxCheckinInterval},
      {kMax, 1ns, kMaxCheckinInterval},
      {250, 1ms, 250ms},
      {5, 0s, 0s},
  };
  for (const auto& c : cases) {
    // Multiplying count by unit must not overflow: kMax seconds, or even 1e10 s (about 1e19 ns,
    // past the int64 nanosecond limit near 9.22e18), still yields the century, and a zero unit
    // yields zero whatever the count.
    EXPECT_EQ(CheckinInterval(c.checkinIn, c.unit), c.want) << c.checkinIn << " x " << c.unit.count() << "ns";
  }
}

TEST(EvaluateAgent, Verdicts) {
  const struct {
    const char* name;
    std::function<void(AgentState&)> change;
    int code;
    std::vector<std::string> problems;
  } cases[] = {
      {"healthy", [](AgentState&) {}, kHealthy, {}},
      {"a module starting is healthy", [](AgentState& s) { s.Modules[0].State = kStarting; }, kHealthy, {}},
      {"pid gone",
       [](AgentState& s) { s.Pid = 99; },
       kNotRunning,
       {"corvantis-config is not running: pid 99 is gone (state written 2026-12-15T11:59:59Z)"}},
      {"a module restarting",
       [](AgentState& s) {
         s.Modules.push_back(Module("disk", kRestarting, 0, 4, "exited unexpectedly: exit status 1"));
       },
       kUnhealthy,
       {"module disk is restarting (restarts 4, last error: exited unexpectedly: exit status 1)"}},
      {"a module failed to start",
       [](AgentState& s) { s.Modules[0] = Module("cpu", kFailedToStart, 0, 0, "checksum mismatch"); },
       kUnhealthy,
       {"module cpu is failed to start (restarts 0, last error: checksum mismatch)"}},
      {"last success just within twice the interval",
       [](AgentState& s) { s.Registration.LastSuccessAt = kNow.Add(-600s); },
       kHealthy,
       {}},
      {"last success beyond twice the interval",
       [](AgentState& s) {
         s.Registration.LastSuccessAt = kNow.Add(-601s);
         s.Registration.LastOutcome = "Authentication failed";
       },
       kUnhealthy,
       {"no successful check-in since 2026-12-15T11:49:59Z, more than twice the interval of 5m0s (last "
        "outcome: Authentication failed)"}},
      {"an interval below the agent's minimum counts as the minimum",
       [](AgentState& s) {
         // An interval of 5 s doubled is only 10 s, yet 119 s since the last success is healthy,
         // so the interval is raised to the agent's minimum before doubling.
         s.Registration.CheckinIn = 5;
         s.Registration.LastSuccessAt = kNow.Add(-119s);
       },
       kHealthy,
       {}},
      {"no success yet, started recently",
       [](AgentState& s) {
         // With no success ever, the allowance is measured from the agent's start; 100 s is within
         // it.
         s.Registration = {};
         s.StartedAt = kNow.Add(-100s);
       },
       kHealthy,
       {}},
      {"no success since a start long ago",
       [](AgentState& s) {
         s.Registration = {};
         // The zero registration leaves no success, so time since the one-hour-old start is used
         // and the message names that start time.
         s.Registration.LastOutcome = "Put \"http://127.0.0.1:1/x\": connection refused";
       },
       kUnhealthy,
       {"no successful check-in since the agent started at 2026-12-15T11:00:00Z (last outcome: Put "
        "\"http://127.0.0.1:1/x\": connection refused)"}},
      {"the agent holds an expired registration",
       [](AgentState& s) { s.Registration.Expired = true; },
       kUnhealthy,
       {"registration expired at 2099-01-02T03:04:05Z"}},
      {"the registration's expiry has passed",
       [](AgentState& s) { s.Registration.Expiration = kNow.Add(-1s); },
       kUnhealthy,
       {"registration expired at 2026-12-15T11:59:59Z"}},
      {"a registration without expiry is expired",
       [](AgentState& s) {
         s.Registration.Expiration = datetime::Time();
         s.Registration.Expired = true;
       },
       kUnhealthy,
       {"registration expired at -"}},
      // "checkinIn" comes from the intake service's reply, which may carry any 64-bit number: a
      // huge interval is held at the agent's own ceiling (a century) instead of overflowing.
      {"an interval of 1e10 s, last success ten days ago",
       [](AgentState& s) {
         // 1e10 s is clamped to the century, so ten days since the last success stays well within
         // twice that.
         s.Registration.CheckinIn = 10'000'000'000;
         s.Registration.LastSuccessAt = kNow.Add(-240h);
       },
       kHealthy,
       {}},
      {"an interval of 1e11 s, last success ten days ago",
       [](AgentState& s) {
         // 1e11 s would be 1e20 ns, which overflows int64; the clamp keeps it at a century instead
         // of wrapping to a small or negative value.
         s.Registration.CheckinIn = 100'000'000'000;
         s.Registration.LastSuccessAt = kNow.Add(-240h);
       },
       kHealthy,
       {}},
      {"the largest interval, last success ten days ago",
       [](AgentState& s) {
         s.Registration.CheckinIn = std::numeric_limits<int64_t>::max();
         s.Registration.LastSuccessAt = kNow.Add(-240h);
       },
       kHealthy,
       {}},
      {"the largest interval, last success beyond twice a century",
       [](AgentState& s) {
         s.Registration.CheckinIn = std::numeric_limits<int64_t>::max();
         // 73365 days back from 2026-12-15 reaches 1826-02-02; twice the century (876000h) is
         // 73000 days, so the gap is 365 days over.
         s.Registration.LastSuccessAt = kNow.Add(-24h * 73365);
       },
       kUnhealthy,
       {"no successful check-in since 1826-02-02T12:00:00Z, more than twice the interval of 876000h0m0s "
        "(last outcome: ok)"}},
      {"both",
       [](AgentState& s) {
         s.Registration.LastSuccessAt = kNow.Add(-2h);
         // Two problems come out in order, the check-in problem before the module problem, and an
         // empty last error shows as "-".
         s.Modules[0].State = kRestarting;
       },
       kUnhealthy,
       {"no successful check-in since 2026-12-15T10:00:00Z, more than twice the interval of 5m0s (last "
        "outcome: ok)",
        "module cpu is restarting (restarts 0, last error: -)"}},
  };
  for (const auto& c : cases) {
    AgentState s = Healthy();
    c.change(s);
    const Health h = EvaluateAgent(s, kNow, AliveOnly({kAgentPid}));
    EXPECT_EQ(h.code, c.code) << c.name;
    EXPECT_EQ(h.problems, c.problems) << c.name;
  }
}

// The row of `name` in a rendered table, split into its columns.
std::vector<std::string> Row(const std::string& table, const std::string& name) {
  // Needs a newline before the name, so the first line of the table is never matched; the trailing
  // space keeps "cpu" from matching a longer name.
  const size_t at = table.find("\n" + name + " ");
  if (at == std::string::npos) return {};
  const std::string line = table.substr(at + 1, table.find('\n', at + 1) - at - 1);
  std::vector<std::string> cells;
  // Columns are split on runs of two or more spaces, so a cell with single spaces inside stays
  // whole: "exited unexpectedly: exit status 1" is one cell.
  for (size_t pos = 0; pos < line.size();) {
    const size_t end = line.find("  ", pos);
    cells.push_back(line.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
    if (end == std::string::npos) break;
    // Skips the rest of the padding so the next cell starts at its first letter.
    pos = line.find_first_not_of(' ', end);
  }
  return cells;
}

TEST(RenderAgent, OneRowPerModuleAndTheVerdict) {
  AgentState s = Healthy();
  s.Modules.push_back(Module("disk", kRestarting, 0, 3, "exited unexpectedly: exit status 1"));
  const Health h = EvaluateAgent(s, kNow, AliveOnly({kAgentPid}));
  const std::string table = RenderAgent(s, h);
  EXPECT_TRUE(table.starts_with("corvantis-config  2.2.0.abc, pid 4242, started 2026-12-15T11:00:00Z\n"))
      << table;
  EXPECT_NE(
      table.find("\nregistration      agent agent-7, expires 2099-01-02T03:04:05Z, check-in every 300s\n"),
      std::string::npos)
      << table;
  // The column headers follow the registration line, one row per module after them.
  EXPECT_NE(table.find("\nMODULE  VERSION  STATE       PID   STARTED               RESTARTS  LAST MESSAGE"),
            std::string::npos)
      << table;
  EXPECT_EQ(Row(table, "cpu"),
            (std::vector<std::string>{"cpu", "1.0", "running", "4243", "2026-12-15T11:00:00Z", "0",
                                      "2026-12-15T11:59:58Z", "-"}))
      << table;
  EXPECT_EQ(Row(table, "disk"),
            (std::vector<std::string>{"disk", "1.0", "restarting", "-", "2026-12-15T11:00:00Z", "3", "-",
                                      "exited unexpectedly: exit status 1"}))
      << table;
  // The verdict closes the table, with each problem on its own indented line.
  EXPECT_TRUE(
      table.ends_with("status: unhealthy\n  module disk is restarting (restarts 3, last error: exited "
                      "unexpectedly: exit status 1)\n"))
      << table;
}

TEST(AgentReport, FromTheDataDirectory) {
  const std::string healthy = EncodeAgentState(Healthy());
  const struct {
    const char* name;
    // The raw field is left false in every case.
    std::optional<std::string> file;  // absent: no file
    AliveFn alive;
    int code;
    std::string text;  // the first line, or the whole output with raw
    bool raw = false;
  } cases[] = {
      {"no file", std::nullopt, AliveOnly({kAgentPid}), kNotRunning,
       "corvantis-config is not running: no state file {}"},
      {"empty file", "", AliveOnly({kAgentPid}), kNotRunning, "cannot read the state file {}: it is empty"},
      {"torn file", healthy.substr(0, healthy.size() / 2), AliveOnly({kAgentPid}), kNotRunning,
       "cannot read the state file {}: not valid JSON: "},
      {"not JSON", "\x01\x02 garbage", AliveOnly({kAgentPid}), kNotRunning,
       "cannot read the state file {}: not valid JSON: "},
      {"a whole file, a NUL and a torn tail", healthy + std::string("\0 torn tail", 11),
       AliveOnly({kAgentPid}), kNotRunning, "cannot read the state file {}: not valid JSON: "},
      {"pid gone", healthy, AliveOnly({}), kNotRunning, "corvantis-config  2.2.0.abc, pid 4242"},
      {"healthy", healthy, AliveOnly({kAgentPid}), kHealthy, "corvantis-config  2.2.0.abc, pid 4242"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) WriteFile(dir.File("agent-state.json"), *c.file);
    const Report r = AgentReport(dir.str(), c.raw, kNow, c.alive);
    EXPECT_EQ(r.code, c.code) << c.name;
    std::string want = c.text;
    // "{}" stands for the state file's path, known only once the temporary directory exists.
    if (auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, dir.File("agent-state.json"));
    if (c.raw && c.code != kNotRunning) {
      EXPECT_EQ(r.text, want) << c.name;
    } else {
      EXPECT_TRUE(r.text.starts_with(want)) << c.name << ": " << r.text;
      EXPECT_TRUE(r.text.ends_with("\n")) << c.name;
    }
    // The not-running verdict appears at the end of the table with the pid that is gone.
    if (std::string(c.name) == "pid gone") {
      EXPECT_NE(r.text.find("status: not running\n  corvantis-config is not running: pid 4242 is gone"),
                std::string::npos)
          << r.text;
    }
  }
}

// Whether `text` is one JSON document as a strict reader takes it: no byte-order mark, no NUL, and UTF-8
// throughout (nlohmann refuses a string that is not).
bool IsStrictJson(std::string_view text) {
  // accept handles the UTF-8 check, while the byte-order mark and any NUL are tested separately.
  return !text.starts_with("\xEF\xBB\xBF") && text.find('\0') == std::string_view::npos &&
         nlohmann::json::accept(text);
}

TEST(AgentReport, RawIsAlwaysJson) {
  const std::string healthy = EncodeAgentState(Healthy());
  AgentState odd = Healthy();
  // Gives the encoded file a byte that is not valid UTF-8 inside an otherwise well-formed
  // document.
  odd.ConfigFile = "/etc/clu\xE9ster.ini";
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    const char* name;
    std::optional<std::string> file;  // absent: no file
    AliveFn alive;
    int code;
    std::string text;  // the whole output; {} is the state file
  } cases[] = {
      {"healthy", healthy, AliveOnly({kAgentPid}), kHealthy, healthy + "\n"},
      {"pid gone", healthy, AliveOnly({}), kNotRunning, healthy + "\n"},
      {"a byte-order mark first", "\xEF\xBB\xBF" + healthy, AliveOnly({kAgentPid}), kHealthy, healthy + "\n"},
      {"white space around", " \n" + healthy + "\r\n\n", AliveOnly({kAgentPid}), kHealthy, healthy + "\n"},
      {"text that is not UTF-8", EncodeAgentState(odd), AliveOnly({kAgentPid}), kHealthy, ""},
      {"no file", std::nullopt, AliveOnly({kAgentPid}), kNotRunning,
       R"({"agent":null,"agentError":"corvantis-config is not running: no state file {}"})"
       "\n"},
      {"empty file", "", AliveOnly({kAgentPid}), kNotRunning,
       R"({"agent":null,"agentError":"cannot read the state file {}: it is empty"})"
       "\n"},
      {"torn file", healthy.substr(0, 10), AliveOnly({kAgentPid}), kNotRunning, ""},
      {"a whole file, a NUL and a torn tail", healthy + std::string("\0 torn tail", 11),
       AliveOnly({kAgentPid}), kNotRunning, ""},
      {"not the agent's file", "[1,2]", AliveOnly({kAgentPid}), kNotRunning,
       R"({"agent":null,"agentError":"cannot read the state file {}: unexpected contents: )"
       R"(the document is not a JSON object"})"
       "\n"},
      {"garbage that is not UTF-8", "\xFF\xFE{\x01", AliveOnly({kAgentPid}), kNotRunning, ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    if (c.file) WriteFile(dir.File("agent-state.json"), *c.file);
    const Report r = AgentReport(dir.str(), true, kNow, c.alive);
    EXPECT_EQ(r.code, c.code) << c.name;
    EXPECT_TRUE(r.text.ends_with("\n")) << c.name;
    ASSERT_TRUE(IsStrictJson(r.text)) << c.name << ": " << r.text;
    const auto doc = nlohmann::ordered_json::parse(r.text);
    if (!c.file.has_value()) {
      EXPECT_TRUE(doc["agent"].is_null()) << c.name;
    }
    if (!c.text.empty()) {
      std::string want = c.text;
      if (auto at = want.find("{}"); at != std::string::npos)
        want.replace(at, 2, JsonText(dir.File("agent-state.json")));
      EXPECT_EQ(r.text, want) << c.name;
    }
  }
  // A file that reads is embedded as its value, with text that is not UTF-8 read as U+FFFD.
  TempDir dir;
  WriteFile(dir.File("agent-state.json"), EncodeAgentState(odd));
  const auto doc = nlohmann::json::parse(AgentReport(dir.str(), true, kNow, AliveOnly({kAgentPid})).text);
  // The bad byte is replaced by U+FFFD rather than making the whole output fail.
  EXPECT_EQ(doc["configFile"], "/etc/clu" + fffd + "ster.ini");
  // One that does not is null, with the reason beside it.
  for (const std::string& file : {healthy.substr(0, 10), healthy + std::string("\0 torn tail", 11)}) {
    WriteFile(dir.File("agent-state.json"), file);
    const auto failed =
        nlohmann::json::parse(AgentReport(dir.str(), true, kNow, AliveOnly({kAgentPid})).text);
    EXPECT_TRUE(failed["agent"].is_null());
    EXPECT_TRUE(failed["agentError"].get<std::string>().starts_with(
        "cannot read the state file " + dir.File("agent-state.json") + ": not valid JSON: "))
        << failed.dump();
  }
}

TEST(BaseReport, AddsTheBaseProgramAndTheAgentItRuns) {
  constexpr int64_t kBasePid = 4000;
  const BaseState base{.Version = "2.0.6.abc",
                       .Pid = kBasePid,
                       .StartedAt = At("2026-12-15T10:59:59Z"),
                       .AgentExecutable = "/usr/lib/corvantis/corvantis-config",
                       .AgentPid = kAgentPid,
                       .AgentStartedAt = At("2026-12-15T11:00:00Z")};
  TempDir dir;
  WriteFile(dir.File("agent-state.json"), EncodeAgentState(Healthy()));
  WriteFile(dir.File("base-state.json"), EncodeBaseState(base));

  // The base program's lines come first, then a blank line, then the agent's full report.
  Report r = BaseReport(dir.str(), false, kNow, AliveOnly({kBasePid, kAgentPid}));
  EXPECT_EQ(r.code, kHealthy);
  EXPECT_TRUE(
      r.text.starts_with("corvantis-base    2.0.6.abc, pid 4000, started 2026-12-15T10:59:59Z\n"
                         "agent executable  /usr/lib/corvantis/corvantis-config\n"
                         "agent started     2026-12-15T11:00:00Z, pid 4242\n\n"
                         "corvantis-config  2.2.0.abc, pid 4242"))
      << r.text;

  // With the base pid gone the code is not-running even though the agent itself is healthy.
  r = BaseReport(dir.str(), false, kNow, AliveOnly({kAgentPid}));
  EXPECT_EQ(r.code, kNotRunning) << "the base program is gone";
  EXPECT_NE(r.text.find("corvantis-base is not running: pid 4000 is gone\n"), std::string::npos) << r.text;

  r = BaseReport(dir.str(), true, kNow, AliveOnly({kBasePid, kAgentPid}));
  EXPECT_EQ(r.code, kHealthy);
  // In raw form both files are embedded as their encoded JSON under "base" and "agent".
  EXPECT_EQ(r.text,
            "{\"base\":" + EncodeBaseState(base) + ",\"agent\":" + EncodeAgentState(Healthy()) + "}\n");

  // Truncated JSON for the agent file, while the base file still reads.
  WriteFile(dir.File("agent-state.json"), "{\"pid\":");
  r = BaseReport(dir.str(), true, kNow, AliveOnly({kBasePid, kAgentPid}));
  EXPECT_EQ(r.code, kNotRunning);
  ASSERT_TRUE(IsStrictJson(r.text)) << r.text;
  // ordered_json keeps the keys in output order, which the key-order check below relies on.
  auto doc = nlohmann::ordered_json::parse(r.text);
  EXPECT_EQ(doc["base"], nlohmann::ordered_json::parse(EncodeBaseState(base)));
  EXPECT_TRUE(doc["agent"].is_null());
  EXPECT_TRUE(doc["agentError"].get<std::string>().starts_with(
      "cannot read the state file " + dir.File("agent-state.json") + ": not valid JSON: "))
      << r.text;

  // Both files unreadable, one of them with bytes that are not UTF-8 and a byte-order mark.
  WriteFile(dir.File("base-state.json"), "\xEF\xBB\xBF{\"pid\":\xFF");
  r = BaseReport(dir.str(), true, kNow, AliveOnly({kBasePid, kAgentPid}));
  EXPECT_EQ(r.code, kNotRunning);
  ASSERT_TRUE(IsStrictJson(r.text)) << r.text;
  doc = nlohmann::ordered_json::parse(r.text);
  EXPECT_TRUE(doc["base"].is_null());
  EXPECT_TRUE(doc["baseError"].get<std::string>().starts_with(
      "cannot read the state file " + dir.File("base-state.json") + ": not valid JSON: "))
      << r.text;
  std::vector<std::string> keys;
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  // Each null section is followed by its error key, base first then agent.
  EXPECT_EQ(keys, (std::vector<std::string>{"base", "baseError", "agent", "agentError"}));
  // Restored before removing it, so the next step starts from a whole file.
  WriteFile(dir.File("base-state.json"), EncodeBaseState(base));

  std::filesystem::remove(dir.File("base-state.json"));
  r = BaseReport(dir.str(), false, kNow, AliveOnly({kBasePid, kAgentPid}));
  EXPECT_EQ(r.code, kNotRunning);
  // The base file is gone, while the agent file still holds the truncated JSON, so both reasons
  // appear, separated by a blank line.
  EXPECT_TRUE(r.text.starts_with("corvantis-base is not running: no state file " +
                                 dir.File("base-state.json") + "\n\ncannot read the state file"))
      << r.text;
}

TEST(RejectedVersions, OnePerLineBoundedAndWithoutRepeats) {
  TempDir dir;
  EXPECT_TRUE(ReadRejectedVersions(dir.str()).empty()) << "no file lists none";
  ASSERT_TRUE(AddRejectedVersion(dir.str(), "2.3.0"));
  // Surrounding white space and the newline are trimmed before storing, and the repeated "2.3.0"
  // is not written a second time.
  ASSERT_TRUE(AddRejectedVersion(dir.str(), " 2.4.0\n"));
  ASSERT_TRUE(AddRejectedVersion(dir.str(), "2.3.0"));
  EXPECT_EQ(ReadFile(dir.File("rejected-versions")), "2.3.0\n2.4.0\n");
  for (const std::string& bad :
       {std::string(), std::string("  "), std::string("a\nb"), std::string(kMaxVersionLength + 1, 'v')}) {
    EXPECT_FALSE(AddRejectedVersion(dir.str(), bad)) << bad.size();
  }
  // An operator's edit: blank lines, white space, an over-long line and a repeat are read past.
  WriteFile(dir.File("rejected-versions"),
            "\n 1.0 \r\n" + std::string(kMaxVersionLength + 1, 'x') + "\n1.0\n1.1");
  // Reading skips the blank line, trims " 1.0 \r", drops the over-long line and the second "1.0",
  // and keeps the last line though it has no newline.
  EXPECT_EQ(ReadRejectedVersions(dir.str()), (std::vector<std::string>{"1.0", "1.1"}));
  // The oldest entries go once the list is full.
  for (size_t i = 0; i < kMaxRejectedVersions + 5; ++i)
    ASSERT_TRUE(AddRejectedVersion(dir.str(), "v" + std::to_string(i)));
  const auto list = ReadRejectedVersions(dir.str());
  // The file held 1.0, 1.1 and v0 through v(N+4), N being kMaxRejectedVersions; only the newest N
  // stay, so v5 is first and v(N+4) last.
  ASSERT_EQ(list.size(), kMaxRejectedVersions);
  EXPECT_EQ(list.front(), "v5");
  EXPECT_EQ(list.back(), "v" + std::to_string(kMaxRejectedVersions + 4));
}

TEST(RejectedVersions, BothReportsShowThemAndTheLastRollbackAndTheAgentStaysHealthy) {
  constexpr int64_t kBasePid = 4000;
  TempDir dir;
  WriteFile(dir.File("agent-state.json"), EncodeAgentState(Healthy()));
  BaseState base;
  base.Pid = kBasePid;
  base.AgentPid = kAgentPid;
  WriteFile(dir.File("base-state.json"), EncodeBaseState(base));
  const AliveFn alive = AliveOnly({kBasePid, kAgentPid});
  // With no rejected-versions file the report has no rejected line.
  EXPECT_EQ(AgentReport(dir.str(), false, kNow, alive).text.find("rejected"), std::string::npos);

  ASSERT_TRUE(AddRejectedVersion(dir.str(), "2.3.0"));
  ASSERT_TRUE(AddRejectedVersion(dir.str(), "2.3.1"));
  const RollbackState last{.Executable = "/d/modules/corvantis-config/2.3.1/corvantis-config",
                           .Version = "2.3.1",
                           .Reason = "exit status 1, 3 failures in a row",
                           .RolledBackAt = At("2026-12-15T11:58:00.5Z"),
                           .RunningInstead = "/usr/lib/corvantis/corvantis-config"};
  WriteFile(dir.File("exe-location.rejected"), EncodeRollbackState(last));
  // The rollback state survives encoding and decoding unchanged.
  ASSERT_EQ(DecodeRollbackState(EncodeRollbackState(last)), last);
  const std::string lines =
      "\nrejected versions  2.3.0, 2.3.1\n"
      "last rollback      2026-12-15T11:58:00Z from 2.3.1 /d/modules/corvantis-config/2.3.1/corvantis-config "
      "to "
      "/usr/lib/corvantis/corvantis-config: exit status 1, 3 failures in a row\n";
  for (const Report& r :
       {AgentReport(dir.str(), false, kNow, alive), BaseReport(dir.str(), false, kNow, alive)}) {
    // Rejected versions and a rollback are informational: the verdict stays healthy.
    EXPECT_EQ(r.code, kHealthy) << r.text;
    EXPECT_TRUE(r.text.ends_with("status: healthy\n" + lines)) << r.text;
  }
  WriteFile(dir.File("exe-location.rejected"), "{torn");
  // An unreadable rollback file is reported on its own line without changing the rest of the
  // report.
  EXPECT_NE(AgentReport(dir.str(), false, kNow, alive)
                .text.find("last rollback      cannot read " + dir.File("exe-location.rejected") +
                           ": not valid JSON"),
            std::string::npos);
}

TEST(ProcessRuns, TellsALiveProcessFromAReapedOne) {
  EXPECT_TRUE(ProcessRuns(platform::CurrentPid()));
#if !defined(_WIN32)
  // Windows has no process of another user that is always there.
  EXPECT_TRUE(ProcessRuns(1)) << "a process of another user counts as running";
#endif
  auto child = platform::Process::Start({.Path = TEST_CHILD, .Args = {"exit", "0"}});
  ASSERT_TRUE(child) << child.error().text();
  const int pid = (*child)->Pid();
  auto exited = (*child)->Wait();
  ASSERT_TRUE(exited && exited->Success());
  // Once the child has been waited for, its pid no longer counts as running.
  EXPECT_FALSE(ProcessRuns(pid));
  EXPECT_FALSE(ProcessRuns(0));
  EXPECT_FALSE(ProcessRuns(-1));
  // Zero, a negative number and 2^40 are never reported as running.
  EXPECT_FALSE(ProcessRuns(int64_t{1} << 40));
}

}  // namespace
}  // namespace corvantis::status
