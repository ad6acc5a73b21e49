/*
 * Tests StateBook in three ways: how its calls about modules and check-ins show up in Snapshot(),
 * how its background writer puts that state into a JSON file, and how EndModulesLeftBehind acts on
 * such a file. The writer tests start with StartWriter and end with StopWriter followed by
 * WaitWriter. They see the writer only through the file, which they poll with WaitForFile. The
 * EndModulesLeftBehind tests write a previous state by hand and start a real child process group
 * so the tests can see what gets killed.
 */
#include "tessary/statebook/statebook.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/platform/descriptors.h"
#include "common/platform/process.h"
#include "common/status/state.h"
#include "support/temp_dir.h"

namespace corvantis::tessary::statebook {
namespace {

using namespace std::chrono_literals;
using testsupport::ReadFile;
using testsupport::TempDir;

// Polls the file until `done` holds for what it says; what only the writer task's file can show.
std::optional<status::AgentState> WaitForFile(const std::string& path,
                                              const std::function<bool(const status::AgentState&)>& done) {
  // A read that does not decode, or a state that does not yet satisfy `done`, is retried every 2ms
  // until the deadline.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    auto state = status::DecodeAgentState(ReadFile(path));
    if (state && done(*state)) return *state;
    std::this_thread::sleep_for(2ms);
  }
  // Callers ASSERT on the result, so a file that never reaches the wanted state fails the test
  // after 20s.
  return std::nullopt;
}

// Returns the first module with that name, or nullptr when none has it.
const status::ModuleState* Find(const status::AgentState& s, const std::string& name) {
  for (const auto& m : s.Modules) {
    if (m.Name == name) return &m;
  }
  return nullptr;
}

// The rows act on one module in order, so each row's expected values depend on all the rows before
// it.
TEST(StateBook, RecordsTheLifeOfModulesAndCheckins) {
  StateBook book;
  book.SetAgent("2.2.0.x", 77, datetime::Time::FromUnix(1000, 0), "/etc/agent.ini");
  book.ModuleAdded("cpu");
  book.ModuleMessage("ghost");  // never added: nothing recorded
  const struct {
    const char* name;
    std::function<void()> act;
    std::string state;
    int64_t pid;
    int64_t restarts;
    std::string error;
  } steps[] = {
      {"added", [] {}, "starting", 0, 0, ""},
      {"started", [&] { book.ModuleStarted("cpu", "1.0", 10, 10, 1000); }, "starting", 10, 0, ""},
      {"spoke", [&] { book.ModuleMessage("cpu"); }, "running", 10, 0, ""},
      {"died", [&] { book.ModuleEnded("cpu", "exited unexpectedly: exit status 2"); }, "restarting", 0, 1,
       "exited unexpectedly: exit status 2"},
      {"started again", [&] { book.ModuleStarted("cpu", "1.0", 11, 11, 1100); }, "restarting", 11, 1,
       "exited unexpectedly: exit status 2"},
      {"spoke again", [&] { book.ModuleMessage("cpu"); }, "running", 11, 1,
       "exited unexpectedly: exit status 2"},
      {"update failed while running", [&] { book.ModuleFailed("cpu", "checksum", true); }, "running", 11, 1,
       "checksum"},
      {"start failed", [&] { book.ModuleFailed("cpu", "permission denied", false); }, "failed to start", 0, 1,
       "permission denied"},
      {"started after the failure", [&] { book.ModuleStarted("cpu", "1.1", 12, 12, 1200); }, "starting", 12,
       1, "permission denied"},
      {"stopping", [&] { book.ModuleStopping("cpu"); }, "stopping", 12, 1, "permission denied"},
      {"a message while stopping", [&] { book.ModuleMessage("cpu"); }, "stopping", 12, 1,
       "permission denied"},
      {"stopped", [&] { book.ModuleStopped("cpu"); }, "stopped", 0, 1, "permission denied"},
  };
  for (const auto& s : steps) {
    s.act();
    const status::AgentState state = book.Snapshot();
    // A size of exactly one also shows that the earlier message for "ghost" created no entry.
    ASSERT_EQ(state.Modules.size(), 1u) << s.name;
    const status::ModuleState& m = state.Modules[0];
    EXPECT_EQ(m.State, s.state) << s.name;
    EXPECT_EQ(m.Pid, s.pid) << s.name;
    // The group and start time that name the process for a later agent go with its pid.
    EXPECT_EQ(m.Group, s.pid) << s.name;
    // Each ModuleStarted call passes group and start ticks tied to its pid, e.g. pid 10 with group
    // 10 and ticks 1000. Rows with pid 0 therefore expect all three to be cleared.
    EXPECT_EQ(m.StartTicks, s.pid * 100) << s.name;
    // Only the unexpected exit counts as a restart; a failed start leaves Restarts at 1.
    EXPECT_EQ(m.Restarts, s.restarts) << s.name;
    // LastError outlives recovery and is replaced only by a later failure, such as "checksum" and
    // then "permission denied".
    EXPECT_EQ(m.LastError, s.error) << s.name;
  }
  // The version comes from the last ModuleStarted call, which passed "1.1".
  EXPECT_EQ(book.Snapshot().Modules[0].Version, "1.1");
  book.ModuleRemoved("cpu");
  // Removing the module drops it from the snapshot entirely rather than marking it.
  EXPECT_TRUE(book.Snapshot().Modules.empty());

  book.RegistrationHeld("agent-7", datetime::Time::FromUnix(5000, 0), 300);
  book.CheckinDone(Fail("Authentication failed"), 1, datetime::Time::FromUnix(6000, 0));
  status::CheckinState r = book.Snapshot().Registration;
  EXPECT_EQ(r.Agent, "agent-7");
  EXPECT_EQ(r.CheckinIn, 300);
  EXPECT_EQ(r.LastOutcome, "Authentication failed");
  // A failed check-in stamps LastCheckinAt but leaves LastSuccessAt at zero.
  EXPECT_TRUE(r.LastSuccessAt.IsZero());
  EXPECT_FALSE(r.LastCheckinAt.IsZero());
  EXPECT_EQ(r.ConsecutiveErrors, 1);
  // An empty status counts as success. Passing 0 with time 7000 gives a NextCheckinAt of exactly
  // 7000.
  book.CheckinDone({}, 0, datetime::Time::FromUnix(7000, 0));
  r = book.Snapshot().Registration;
  EXPECT_EQ(r.LastOutcome, "ok");
  EXPECT_EQ(r.LastSuccessAt, r.LastCheckinAt);
  EXPECT_EQ(r.NextCheckinAt, datetime::Time::FromUnix(7000, 0));
}

// An hour-long minInterval means any update seen during the test must come from a change of state
// or the final write.
TEST(StateBook, AChangeOfStateIsWrittenAtOnceAndTheFinalWriteFollowsTheStop) {
  TempDir dir;
  const std::string path = dir.File("data/agent-state.json");
  StateBook book;
  book.SetAgent("2.2.0.x", 77, datetime::Time::FromUnix(1000, 0), "/etc/agent.ini");
  book.ModuleAdded("cpu");
  book.StartWriter({.path = path, .minInterval = 1h});
  // The first write comes soon after StartWriter without waiting an interval.
  ASSERT_TRUE(WaitForFile(path, [](const auto& s) { return s.Pid == 77 && s.Modules.size() == 1; }));

  // Within the hour since the last write, a change of state still goes out at once ...
  book.ModuleStarted("cpu", "1.0", 10, 10, 1000);
  ASSERT_TRUE(WaitForFile(path, [](const auto& s) { return Find(s, "cpu")->Pid == 10; }));
  // ... while news that is not one waits for the interval, or the final write.
  book.ModuleMessage("cpu");  // starting -> running: a change of state
  ASSERT_TRUE(WaitForFile(path, [](const auto& s) { return Find(s, "cpu")->State == "running"; }));
  const auto firstMessage = book.Snapshot().Modules[0].LastMessageAt;
  // This second message is no change of state, so within the hour only the final write can carry
  // it.
  book.ModuleMessage("cpu");
  const auto secondMessage = book.Snapshot().Modules[0].LastMessageAt;
  book.StopWriter();
  // The file is read only after WaitWriter returns, so the final write must have finished by then.
  book.WaitWriter();
  auto last = status::DecodeAgentState(ReadFile(path));
  ASSERT_TRUE(last);
  EXPECT_EQ(Find(*last, "cpu")->LastMessageAt, secondMessage);
  // GE rather than GT, since two close reads of the clock can be equal.
  EXPECT_GE(secondMessage, firstMessage);
  EXPECT_FALSE(last->WrittenAt.IsZero());
}

TEST(StateBook, NewsThatIsNotAChangeOfStateIsWrittenAtMostOncePerInterval) {
  TempDir dir;
  const std::string path = dir.File("agent-state.json");
  constexpr auto kInterval = 300ms;
  StateBook book;
  book.SetAgent("2.2.0.x", 77, datetime::Time::FromUnix(1000, 0), "");
  book.ModuleAdded("cpu");
  book.ModuleStarted("cpu", "1.0", 10, 10, 1000);
  book.ModuleMessage("cpu");
  // The writer starts when the module is already running, so its first write can show "running".
  book.StartWriter({.path = path, .minInterval = kInterval});
  auto first =
      WaitForFile(path, [](const auto& s) { return Find(s, "cpu") && Find(s, "cpu")->State == "running"; });
  ASSERT_TRUE(first);
  const auto before = first->Modules[0].LastMessageAt;
  book.ModuleMessage("cpu");
  const auto after = book.Snapshot().Modules[0].LastMessageAt;
  // Waits for a later write that carries the second message time.
  auto second = WaitForFile(path, [&](const auto& s) { return Find(s, "cpu")->LastMessageAt == after; });
  ASSERT_TRUE(second);
  EXPECT_GE(after, before);
  // The gap between the WrittenAt stamps of the two writes shows the interval was kept.
  EXPECT_GE(second->WrittenAt.Sub(first->WrittenAt), kInterval);
  book.StopWriter();
  book.WaitWriter();
}

// A module as a dead agent leaves it: a process leading its own group, with a second process in that
// group that it started.
struct LeftModule {
  // The process started directly; it leads its own group.
  std::unique_ptr<platform::Process> leader;
  // Pid of the second process, as the child printed it; 0 when it could not be read.
  int member = 0;
  // Facts of the leader read right after start; they give the group and start ticks that the
  // record needs.
  platform::ProcessFacts facts;
};
// On failure it returns a struct with a null leader or zero member, which the test's ASSERTs
// catch.
LeftModule StartLeftModule() {
  LeftModule m;
  auto out = platform::NewPipe();
  if (!out) return m;
  auto started = platform::Process::Start(
      {.Path = TEST_CHILD, .Args = {"member"}, .Stdout = out->Write->Fd(), .OwnGroup = true});
  (void)out->Write->Close();
  if (!started) return m;
  m.leader = std::move(*started);
  std::string line;
  char c;
  // Reads one byte at a time up to the newline, stopping on error or end of file. atoi of an empty
  // or partial line gives 0.
  while (line.find('\n') == std::string::npos) {
    auto n = out->Read->Read(&c, 1);
    if (!n || *n == 0) break;
    line += c;
  }
  m.member = std::atoi(line.c_str());
  // If the facts cannot be read, the defaults remain, and the Group and StartTicks ASSERTs fail.
  m.facts = platform::ReadProcessFacts(m.leader->Pid()).value_or(platform::ProcessFacts{});
  return m;
}

bool Runs(int pid) {
  auto facts = platform::ReadProcessFacts(pid);
  // A pid counts as running only when its facts can be read and do not say Ended.
  return facts && !facts->Ended;
}

// The record matches the live leader only when its start ticks are unshifted. A shift of one tick
// either way makes the same pid look like another process.
TEST(EndModulesLeftBehind, KillsTheRecordedProcessesAndTheirGroupsButNeverAReusedPid) {
  const struct {
    const char* name;
    int64_t startShift;  // added to the real start time in the record
    bool killed;
  } cases[] = {
      {"recorded as it runs", 0, true},
      // The same pid with another start time: the module ended and its pid went to another process.
      {"the pid now names a later process", -1, false},
      {"the pid now names an earlier process", 1, false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    LeftModule m = StartLeftModule();
    ASSERT_TRUE(m.leader) << c.name;
    ASSERT_GT(m.member, 0) << c.name;
    ASSERT_EQ(m.facts.Group, m.leader->Pid()) << c.name;
    ASSERT_GT(m.facts.StartTicks, 1u) << c.name;
    status::AgentState previous;
    previous.Pid = 1;
    status::ModuleState recorded;
    recorded.Name = "cpu";
    recorded.State = "running";
    recorded.Pid = m.leader->Pid();
    recorded.Group = m.facts.Group;
    // The start ticks are the only field shifted; pid and group stay those of the live leader.
    recorded.StartTicks = static_cast<int64_t>(m.facts.StartTicks) + c.startShift;
    status::ModuleState neverStarted;
    neverStarted.Name = "never-started";
    neverStarted.State = "failed to start";
    previous.Modules = {recorded, neverStarted};
    testsupport::WriteFile(dir.File("agent-state.json"), status::EncodeAgentState(previous));

    // Expects a count of 2 when the record matches and 0 when only the start time differs.
    EXPECT_EQ(EndModulesLeftBehind(dir.File("agent-state.json")), c.killed ? 2 : 0) << c.name;
    if (c.killed) {
      // Waiting reaps the leader, whose exit must read as a SIGKILL.
      auto exit = m.leader->Wait();
      ASSERT_TRUE(exit) << c.name;
      EXPECT_EQ(exit->String(), "signal: killed") << c.name;
      // The member is this test's grandchild: its parent reaps it, or hands it on when it is gone.
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (Runs(m.member) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      EXPECT_FALSE(Runs(m.member)) << c.name;
    } else {
      // With a mismatched record, both the leader and the member must still run.
      EXPECT_TRUE(Runs(m.leader->Pid())) << c.name;
      EXPECT_TRUE(Runs(m.member)) << c.name;
      m.leader.reset();  // ends the member with the leader's group
    }
  }
}

// A missing file and truncated JSON both end in 0 rather than an error.
TEST(EndModulesLeftBehind, AMissingOrBrokenFileEndsNothing) {
  TempDir dir;
  EXPECT_EQ(EndModulesLeftBehind(dir.File("missing.json")), 0);
  testsupport::WriteFile(dir.File("broken.json"), "{\"modules\":[{\"pid\":");
  EXPECT_EQ(EndModulesLeftBehind(dir.File("broken.json")), 0);
}

}  // namespace
}  // namespace corvantis::tessary::statebook
