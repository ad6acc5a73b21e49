// UpdaterApp with a real child: the agent's stand-in (fake_agent) named in the hand-off file reports
// each start and each terminate signal to a socket of the test and behaves as its plan says.
#include "base/updater.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/upgrade_watch.h"
#include "common/platform/host.h"
#include "common/platform/process.h"
#include "common/status/rollback.h"
#include "common/status/state.h"
#include "support/datagram.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace corvantis::base {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::DatagramSocket;
using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::WriteFile;

class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    flags_.Log = "discard";
    flags_.Verbosity = 6;
    flags_.DataDir = dir_.str();
    flags_.ConfigFile = dir_.File("agent.ini");
    WriteFile(dir_.File("exe-location"), std::string(FAKE_AGENT) + "\n");
  }
  void Plan(const std::string& plan) { WriteFile(dir_.File("plan"), plan); }
  // The expected report of a start of the stand-in.
  std::string StartReport() const {
    std::string line = std::string("start ") + FAKE_AGENT;
    for (const std::string& a : flags_.ToModuleArgs()) line += " " + a;
    return line;
  }

  // The agent an upgrade hands over to: a copy of the stand-in in the module store, as version 9.9.9.
  std::string Upgrade() {
    const std::string path =
        dir_.File("modules/corvantis-config/9.9.9/corvantis-config" + std::string(platform::kExeSuffix));
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::filesystem::copy_file(FAKE_AGENT, path, std::filesystem::copy_options::overwrite_existing);
    return path;
  }
  std::string StartReportOf(const std::string& exe) const {
    return "start " + exe +
           StartReport().substr(std::string("start ").size() + std::string(FAKE_AGENT).size());
  }
  // The stand-in proved itself good before: it is the last good agent, recorded with the default agent
  // as it is now.
  void StandInIsLastGood() {
    ASSERT_TRUE(SaveLastGood(dir_.str(), {.Executable = FAKE_AGENT,
                                          .DefaultAgent = DefaultAgentPrint(configDefaultExe().value_or("")),
                                          .RecordedAt = datetime::Time::Now()}));
  }
  // The process id of the agent the updater started last, from its state file.
  int RecordedAgentPid() {
    int pid = 0;
    const auto deadline = Clock::now() + 10s;
    while (pid == 0 && Clock::now() < deadline) {
      auto state = status::DecodeBaseState(testsupport::ReadFile(dir_.File("base-state.json")));
      if (state) pid = static_cast<int>(state->AgentPid);
      if (pid == 0) std::this_thread::sleep_for(5ms);
    }
    return pid;
  }

  TempDir dir_;
  DatagramSocket events_{dir_.File("events.sock")};
  flags::BaseFlags flags_;
  LogCapture logs_{6, "base"};
};

TEST_F(UpdaterTest, AFailedAgentIsStartedAgainAfterGrowingDelays) {
  Plan("exit 1\n");
  const auto base = 200ms;
  UpdaterApp app(flags_, {.BaseDelay = base});
  app.Start();
  std::vector<Clock::time_point> starts;
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(events_.Recv(), StartReport()) << i;
    starts.push_back(Clock::now());
  }
  app.Stop();
  app.Wait();
  // The delays before the 2nd, 3rd and 4th start: about 1, 2 and 4 times the base, each spread by
  // +/-12.5%; the upper bound also allows for starting the process.
  for (int i = 1; i < 4; ++i) {
    const auto expected = base * (1 << (i - 1));
    const auto gap = starts[i] - starts[i - 1];
    EXPECT_GE(gap, expected * 7 / 8) << i;
    EXPECT_LE(gap, expected * 9 / 8 + 400ms) << i;
  }
  EXPECT_EQ(logs_.Count("FATAL", "Error waiting command exit status 1"), 4);
  EXPECT_TRUE(logs_.Has("TRACE", "Shutting down retry loop run-base"));
}

TEST_F(UpdaterTest, AnAgentExitingWithStatusZeroIsStartedAgainAtOnce) {
  Plan("exit 0\n");
  UpdaterApp app(flags_, {.BaseDelay = 60s, .QuickExit = 0s});
  app.Start();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(events_.Recv(10s), StartReport()) << i;
  // The first two agents ended with status 0 before the third started: no error for either. The
  // check comes before the stop, because stopping a running agent is reported as an error.
  EXPECT_FALSE(logs_.Contains("ERROR", "Recovered error inside run-base"));
  EXPECT_FALSE(logs_.Contains("FATAL", "Error waiting command"));
  app.Stop();
  app.Wait();
  EXPECT_TRUE(logs_.Has("INFO", "Starting process " + std::string(FAKE_AGENT) +
                                    " with args [-log discard -verbose 6 -datadir " + dir_.str() +
                                    " -config " + dir_.File("agent.ini") + "]"));
}

TEST_F(UpdaterTest, AnAgentThatKeepsExitingWithStatusZeroAtOnceIsBackedOff) {
  Plan("exit 0\n");
  UpdaterApp app(flags_, {.BaseDelay = 60s, .QuickExit = 30s, .QuickExitsInARow = 3});
  app.Start();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(events_.Recv(10s), StartReport()) << i;
  ASSERT_TRUE(logs_.WaitForContaining(
      "WARNING", "Backing off: agent exited with status 0 within 30s of its start 3 times in a row"));
  // The next start waits for the 60 s back-off: nothing more starts before the stop.
  app.Stop();
  app.Wait();
  EXPECT_EQ(events_.Recv(100ms), std::nullopt);
  EXPECT_EQ(logs_.CountContaining("INFO", "Starting process "), 3);
}

TEST_F(UpdaterTest, StopTerminatesTheAgentAndKillsOnlyOneThatDoesNotEnd) {
  const struct {
    const char* plan;
    std::chrono::milliseconds grace;
    const char* report;  // what the agent reports on the terminate signal
    bool killed;
  } cases[] = {
      {"wait\n", 60000ms, "terminated", false},
      {"ignore\n", 300ms, "ignoring", true},
  };
  for (const auto& c : cases) {
    logs_.Clear();
    Plan(c.plan);
    UpdaterApp app(flags_, {.StopGrace = c.grace});
    app.Start();
    ASSERT_EQ(events_.Recv(), StartReport()) << c.plan;
    const auto stopped = Clock::now();
    app.Stop();
    EXPECT_EQ(events_.Recv(), c.report) << c.plan;
    app.Wait();
    const auto took = Clock::now() - stopped;
    if (c.killed) {
      EXPECT_GE(took, c.grace) << c.plan;
      EXPECT_TRUE(logs_.Has("WARNING", "Agent did not stop within 300ms killing it"));
      EXPECT_TRUE(logs_.Has("FATAL", "Error waiting command signal: killed"));
    } else {
      EXPECT_LT(took, c.grace / 2) << c.plan;
      EXPECT_FALSE(logs_.Contains("WARNING", "Agent did not stop"));
    }
    EXPECT_EQ(events_.Recv(0ms), std::nullopt) << "started again after the stop: " << c.plan;
  }
}

// A stop that raced with the start of an agent and missed it would leave Wait waiting for an agent
// that nobody asks to end: the test would not finish.
TEST_F(UpdaterTest, AStopNeverMissesAnAgentBeingStarted) {
  Plan("wait\n");
  for (int i = 0; i < 20; ++i) {
    UpdaterApp app(flags_);
    app.Start();
    app.Stop();
    app.Wait();
  }
  UpdaterApp stoppedFirst(flags_);
  stoppedFirst.Stop();
  stoppedFirst.Start();
  stoppedFirst.Wait();
  EXPECT_TRUE(stoppedFirst.runConfig(flags_.ToModuleArgs()).has_value());
  // Every agent that was started got the terminate signal and ended; the last updater started none.
  int started = 0, terminated = 0;
  while (auto got = events_.Recv(500ms)) {
    if (got->starts_with("start ")) ++started;
    if (*got == "terminated") ++terminated;
  }
  EXPECT_EQ(started, terminated);
}

// The hand-off file names the agent to run only when the text in it, without surrounding white space,
// is an executable regular file; anything else is logged and gives the default agent.
TEST_F(UpdaterTest, TheHandOffFileNamesOnlyAnExecutableFile) {
  WriteFile(dir_.File("data"), "not a program\n");
  const std::string agent = FAKE_AGENT;
  struct Case {
    const char* name;
    std::optional<std::string> content;  // absent: no hand-off file
    std::string want;
    std::string warning;
  };
  const std::vector<Case> cases = {
      {"Executable", agent + "\n", agent, ""},
      {"SurroundingSpace", " \t" + agent + " \r\n\n", agent, ""},
      {"DataFile", dir_.File("data"), "", "Unable to execute " + dir_.File("data") + " will use default"},
      {"Directory", dir_.str(), "", "Unable to execute " + dir_.str() + " will use default"},
      {"Empty", "", "", "Unable to execute  will use default"},
      // A line end inside the value reaches the log escaped, so it cannot start a line of its own.
      {"TwoLines", agent + "\n" + agent + "\n", "", "Unable to execute " + agent + "\\x0a" + agent},
      {"NoFile", std::nullopt, "", "Failed to read exe location from " + dir_.File("exe-location")},
  };
  for (const Case& c : cases) {
    logs_.Clear();
    std::filesystem::remove(dir_.File("exe-location"));
    if (c.content) WriteFile(dir_.File("exe-location"), *c.content);
    EXPECT_EQ(HandOffExecutable(dir_.File("exe-location")), c.want) << c.name;
    if (c.warning.empty()) {
      EXPECT_TRUE(logs_.Messages("WARNING").empty()) << c.name;
    } else {
      EXPECT_TRUE(logs_.Contains("WARNING", c.warning)) << c.name;
    }
  }
}

TEST_F(UpdaterTest, AnUpgradeThatFailsAtOnceIsRolledBackToTheLastGoodAgentAfterThreeFailures) {
  StandInIsLastGood();
  const std::string upgrade = Upgrade();
  Plan("handoff " + upgrade + "\nexit 1\nexit 1\nexit 1\nwait\n");
  UpdaterApp app(flags_,
                 {.BaseDelay = 50ms, .Rollback = {.FailuresInARow = 3, .Grace = 60s}, .WatchPoll = 20ms});
  app.Start();
  ASSERT_EQ(events_.Recv(), StartReport());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(events_.Recv(), StartReportOf(upgrade)) << i;
  ASSERT_EQ(events_.Recv(), StartReport()) << "the last good agent runs again";
  EXPECT_TRUE(logs_.Has("ERROR", "Rolling back agent upgrade " + upgrade +
                                     " version 9.9.9: exit status 1, 3 failures in a row"));
  EXPECT_EQ(testsupport::ReadFile(dir_.File("exe-location")), FAKE_AGENT);
  EXPECT_EQ(status::ReadRejectedVersions(dir_.str()), std::vector<std::string>{"9.9.9"});
  auto record = status::DecodeRollbackState(testsupport::ReadFile(dir_.File("exe-location.rejected")));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Executable, upgrade);
  EXPECT_EQ(record->Version, "9.9.9");
  EXPECT_EQ(record->Reason, "exit status 1, 3 failures in a row");
  EXPECT_EQ(record->RunningInstead, FAKE_AGENT);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("upgrade-watch.json")));
  app.Stop();
  app.Wait();
  EXPECT_EQ(events_.Recv(), "terminated");
}

// No check-in within the grace period, while the agent before had one; the watch is on disk, so an
// updater started afresh during it goes on with it.
TEST_F(UpdaterTest, AnUpgradeWithoutACheckInIsRolledBackAlsoAfterARestartOfTheBase) {
  StandInIsLastGood();
  const std::string upgrade = Upgrade();
  Plan("wait\n");
  {
    UpdaterApp app(flags_, {.Rollback = {.Grace = 60s}, .WatchPoll = 20ms});
    app.Start();
    ASSERT_EQ(events_.Recv(), StartReport());
    const int pid = RecordedAgentPid();
    ASSERT_GT(pid, 0);
    status::AgentState checkedIn;
    checkedIn.Pid = pid;
    checkedIn.StartedAt = datetime::Time::Now();
    checkedIn.Registration.LastSuccessAt = datetime::Time::Now();
    WriteFile(dir_.File("agent-state.json"), status::EncodeAgentState(checkedIn));
    // The agent hands over: it names the upgrade and ends with status 0.
    WriteFile(dir_.File("exe-location"), upgrade);
    ASSERT_TRUE(platform::SendTerminate(pid));
    ASSERT_EQ(events_.Recv(), "terminated");
    ASSERT_EQ(events_.Recv(), StartReportOf(upgrade));
    auto watch = LoadWatch(dir_.str());
    ASSERT_TRUE(watch);
    EXPECT_EQ(watch->Executable, upgrade);
    EXPECT_EQ(watch->Version, "9.9.9");
    EXPECT_TRUE(watch->PreviousCheckedIn);
    EXPECT_FALSE(watch->CheckedIn);
    app.Stop();
    app.Wait();
    ASSERT_EQ(events_.Recv(), "terminated");
  }
  ASSERT_TRUE(LoadWatch(dir_.str())) << "the stop of the base program ended the watch";
  UpdaterApp restarted(flags_, {.Rollback = {.Grace = 500ms}, .WatchPoll = 20ms});
  restarted.Start();
  ASSERT_EQ(events_.Recv(), StartReportOf(upgrade));
  ASSERT_EQ(events_.Recv(), "terminated");
  ASSERT_EQ(events_.Recv(), StartReport()) << "the last good agent runs again";
  EXPECT_TRUE(
      logs_.Has("ERROR", "Rolling back agent upgrade " + upgrade +
                             " version 9.9.9: no successful check-in within 500ms of its first start"));
  EXPECT_EQ(status::ReadRejectedVersions(dir_.str()), std::vector<std::string>{"9.9.9"});
  restarted.Stop();
  restarted.Wait();
  EXPECT_EQ(events_.Recv(), "terminated");
}

// The default agent rule: the last good agent is run after a rollback unless the default agent was
// installed after it was recorded, and an upgrade that checks in passes its watch and stays.
TEST_F(UpdaterTest, ARollbackRunsTheDefaultAgentWhenThePackageInstalledItAfterTheLastGoodOne) {
  ASSERT_TRUE(SaveLastGood(dir_.str(), {.Executable = FAKE_AGENT,
                                        .DefaultAgent = "another installation",
                                        .RecordedAt = datetime::Time::Now()}));
  const std::string upgrade = Upgrade();
  Plan("handoff " + upgrade + "\nexit 2\n");
  UpdaterApp app(flags_,
                 {.BaseDelay = 20ms, .MaxDelay = 20ms, .Rollback = {.FailuresInARow = 2}, .WatchPoll = 20ms});
  app.Start();
  ASSERT_EQ(events_.Recv(), StartReport());
  for (int i = 0; i < 2; ++i) ASSERT_EQ(events_.Recv(), StartReportOf(upgrade)) << i;
  ASSERT_TRUE(
      logs_.WaitForContaining("INFO", "Running agent " + configDefaultExe().value_or("?") + " instead"));
  EXPECT_TRUE(logs_.Has(
      "INFO", "The default agent was installed after the last good agent " + std::string(FAKE_AGENT)));
  EXPECT_FALSE(std::filesystem::exists(dir_.File("exe-location"))) << "the default agent needs no hand-off";
  app.Stop();
  app.Wait();
}

}  // namespace
}  // namespace corvantis::base
