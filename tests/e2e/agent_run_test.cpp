// The agent's whole run as an operator sees it (the fixture is described in agent_fixture.h).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "common/build/build.h"
#include "common/platform/files.h"
#include "common/platform/host.h"
#include "e2e_support.h"
#include "module_fixture.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "tessary/overlord/archive_builder.h"
#include "tessary/overlord/store.h"

namespace corvantis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

using e2e::kRunningVersion;

class AgentRunTest : public e2e::AgentFixture {
 protected:
  // `corvantis-config -status` for the data directory (with `extra` flags): its exit status and output.
  std::pair<int, std::string> Status(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"-status", "-datadir", dataDir};
    args.insert(args.end(), extra.begin(), extra.end());
    const int code = e2e::WaitExit(
        e2e::Spawn(CORVANTIS_CONFIG_EXE, args, {}, dir.File("status.txt"), dir.File("status-err.txt")), 20s);
    return {code, ReadFile(dir.File("status.txt"))};
  }
  // The line of the status table that starts with module `name`, "" when there is none.
  static std::string RowOf(const std::string& table, const std::string& name) {
    const size_t at = table.find("\n" + name + " ");
    if (at == std::string::npos) return "";
    return table.substr(at + 1, table.find('\n', at + 1) - at - 1);
  }
};

TEST_F(AgentRunTest, ModulesFollowEveryRegistrationAndConfigurationChange) {
  SetReply({{"alpha", Offer("alpha", "1.0", "well", {{"n", 1}})},
            {"beta", Offer("beta", "1.0", "well", {{"n", 2}})},
            {"../x", Offer("x", "1.0", "well", {{"n", 3}})},
            {"a/b", Offer("b", "1.0", "well", {{"n", 4}})}});
  const auto start = std::chrono::steady_clock::now();
  StartAgent();
  ASSERT_TRUE(WaitAnswers("alpha", "initial", 1));
  ASSERT_TRUE(WaitAnswers("beta", "initial", 1));
  std::cout << "start to both modules' first messages: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                   .count()
            << " ms\n";
  EXPECT_EQ(Answers("alpha", "initial")[0]["settings"], json({{"n", 1}}));
  EXPECT_EQ(Answers("beta", "initial")[0]["settings"], json({{"n", 2}}));
  EXPECT_EQ(Answers("alpha", "initial")[0]["kubernetes"], "one");
  const std::string args =
      "[-log " + logPath + " -verbose 6 -datadir " + dataDir + " -config " + configPath + "]";
  EXPECT_NE(Log().find("Starting module alpha " + dataDir + "/modules/alpha/1.0/alpha " + args),
            std::string::npos);
  // Names the store cannot hold are refused, the others run.
  EXPECT_NE(Log().find("Skipping module with an unusable name ../x"), std::string::npos);
  EXPECT_NE(Log().find("Skipping module with an unusable name a/b"), std::string::npos);

  // A configuration change reaches every module and asks for one check-in at once.
  const int before = Checkins();
  WriteConfig("env:two");
  ASSERT_TRUE(WaitAnswers("alpha", "config", 1));
  ASSERT_TRUE(WaitAnswers("beta", "config", 1));
  EXPECT_EQ(Answers("beta", "config")[0]["kubernetes"], "two");
  ASSERT_TRUE(e2e::Eventually([&] { return Checkins() == before + 1; }));

  // The next registrations disable beta, then drop alpha.
  SetReply({{"alpha", Offer("alpha", "1.0", "well", {{"n", 1}})}, {"beta", {{"enabled", false}}}});
  WriteConfig("env:three");
  ASSERT_TRUE(Logged("Disabling beta because module disabled"));
  SetReply({{"gamma", Offer("gamma", "1.0", "well", {{"n", 5}})}});
  WriteConfig("env:four");
  ASSERT_TRUE(Logged("Disabling alpha because module info not found settings"));
  ASSERT_TRUE(WaitAnswers("gamma", "initial", 1));
  // An expired registration stops everything.
  SetReply({{"gamma", Offer("gamma", "1.0", "well", {{"n", 5}})}}, {{"expiration", "2001-01-01T00:00:00Z"}});
  WriteConfig("env:five");
  ASSERT_TRUE(Logged("Disabling gamma because registration expired"));

  const auto [status, took] = Terminate();
  EXPECT_EQ(status, 0);
  std::cout << "SIGTERM to exit with two obedient modules: " << took.count() << " ms\n";
  EXPECT_LT(took, 3s);  // room for sanitizer builds; bench/agent_run_measure measures the release figure
  EXPECT_LE(Checkins(), before + 4) << "no check-in storm";
}

TEST_F(AgentRunTest, TerminateStopsObedientModulesAtOnceAndKillsTheOthersAtTheKillTime) {
  SetReply({{"good", Offer("good", "1.0", "well", {{"n", 1}})},
            {"stubborn", Offer("stubborn", "1.0", "ignore-eof", {{"n", 2}})}});
  StartAgent({{"CORVANTIS_TEST_MODULE_KILL_MS", "300"}});
  ASSERT_TRUE(WaitAnswers("good", "initial", 1));
  ASSERT_TRUE(WaitAnswers("stubborn", "initial", 1));
  const int stubborn = Answers("stubborn", "initial")[0]["pid"].get<int>();
  const int good = Answers("good", "initial")[0]["pid"].get<int>();
  const auto [status, took] = Terminate();
  EXPECT_EQ(status, 0);
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
  EXPECT_NE(Log().find("good shut down normally"), std::string::npos);
  EXPECT_NE(Log().find("stubborn unresponsive. Forcefully killing"), std::string::npos);
  EXPECT_NE(kill(stubborn, 0), 0) << "nothing left running";
  EXPECT_NE(kill(good, 0), 0);
}

TEST_F(AgentRunTest, SelfUpgradeHandsOverOnlyWhenTheNewAgentIsInPlace) {
  SetReply({{"alpha", Offer("alpha", "1.0", "well", {{"n", 1}})}});
  StartAgent();
  ASSERT_TRUE(WaitAnswers("alpha", "initial", 1));
  const int alpha = Answers("alpha", "initial")[0]["pid"].get<int>();

  const std::string manifest = R"({"module":"corvantis-config","version":"9.9.9","os":"linux","arch":")" +
                               std::string(platform::kArch) + R"(","exe":"bin/agent"})";
  const std::string agentArchive =
      tessary::overlord::testing::Gzip(tessary::overlord::testing::TarBuilder()
                                           .File("manifest.json", manifest)
                                           .File("bin/agent", "#!/bin/sh\nexit 0\n")
                                           .End()
                                           .Bytes());
  json offer = Entry("agent-9.9.9.tgz", agentArchive, "9.9.9", nullptr)["location"];
  // A bad checksum first: everything keeps running, and the next registration tries again.
  json bad = offer;
  bad["hash"] = "00000000000000000000000000000000";
  SetReply({{"alpha", Offer("alpha", "1.0", "well", {{"n", 1}})}}, {{"configModule", bad}});
  WriteConfig("env:two");
  ASSERT_TRUE(Logged("Detected out of date config module " + kRunningVersion));
  ASSERT_TRUE(Logged(
      "Downloaded module hash doesn't match. corvantis-config Expected 00000000000000000000000000000000"));
  EXPECT_EQ(kill(alpha, 0), 0) << "the module still runs";
  EXPECT_FALSE(fs::exists(dataDir + "/exe-location"));

  SetReply({{"alpha", Offer("alpha", "1.0", "well", {{"n", 1}})}}, {{"configModule", offer}});
  WriteConfig("env:three");
  EXPECT_EQ(e2e::WaitExit(pid), 0);
  pid = -1;
  const std::string handOff = dataDir + "/exe-location";
  EXPECT_EQ(ReadFile(handOff), dataDir + "/modules/corvantis-config/9.9.9/corvantis-config");
  struct stat st {};
  ASSERT_EQ(stat(handOff.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_FALSE(fs::exists(handOff + ".tmp"));
  EXPECT_TRUE(fs::exists(dataDir + "/modules/corvantis-config/9.9.9/corvantis-config"));
  EXPECT_NE(Log().find("Requesting application upgrade " + dataDir +
                       "/modules/corvantis-config/9.9.9/corvantis-config"),
            std::string::npos);
  EXPECT_NE(kill(alpha, 0), 0) << "the module was stopped with the agent";
}

TEST_F(AgentRunTest, StatusShowsEveryModuleAndTellsHealthyUnhealthyAndNotRunning) {
  const json steady = Offer("steady", "1.0", "well", {{"n", 1}});
  SetReply({{"steady", steady}});
  StartAgent();
  ASSERT_TRUE(WaitAnswers("steady", "initial", 1));
  const std::string steadyPid = std::to_string(Answers("steady", "initial")[0]["pid"].get<int>());
  std::pair<int, std::string> st;
  ASSERT_TRUE(e2e::Eventually([&] {
    st = Status();
    return st.first == 0 && RowOf(st.second, "steady").find(" running ") != std::string::npos;
  })) << st.first
      << "\n"
      << st.second;
  EXPECT_NE(st.second.find("corvantis-config  " + kRunningVersion + ", pid " + std::to_string(pid)),
            std::string::npos)
      << st.second;
  EXPECT_NE(st.second.find("registration      agent agent-7, expires 2099-01-02T03:04:05Z"),
            std::string::npos)
      << st.second;
  EXPECT_NE(st.second.find("\ncheck-in          last "), std::string::npos) << st.second;
  EXPECT_NE(st.second.find(" ok, last success "), std::string::npos) << st.second;
  EXPECT_NE(RowOf(st.second, "steady").find(" " + steadyPid + " "), std::string::npos) << st.second;
  EXPECT_TRUE(st.second.ends_with("status: healthy\n")) << st.second;

  // A module that dies at once keeps restarting: the agent runs but is unhealthy.
  SetReply({{"steady", steady}, {"crashy", Offer("crashy", "1.0", "exit", {{"n", 2}})}});
  WriteConfig("env:two");
  ASSERT_TRUE(e2e::Eventually([&] {
    st = Status();
    return st.first == 1 && RowOf(st.second, "crashy").find(" restarting ") != std::string::npos;
  })) << st.first
      << "\n"
      << st.second;
  std::cout << "status of an agent with a crash-looping module:\n" << st.second;
  const std::string crashy = RowOf(st.second, "crashy");
  EXPECT_TRUE(crashy.ends_with("  exited unexpectedly: exit status 1")) << crashy;
  EXPECT_NE(RowOf(st.second, "steady").find(" running "), std::string::npos) << st.second;
  EXPECT_NE(st.second.find("status: unhealthy\n  module crashy is restarting (restarts "), std::string::npos)
      << st.second;

  // -json prints the file's JSON value, and the verdict is the same.
  const std::string stateFile = dataDir + "/agent-state.json";
  const auto raw = Status({"-json"});
  EXPECT_EQ(raw.first, 1);
  const json doc = json::parse(raw.second, nullptr, false);
  ASSERT_TRUE(doc.is_object()) << raw.second;
  EXPECT_EQ(doc["pid"], pid);
  EXPECT_EQ(doc["modules"].size(), 2u);

  // Neither the registration token nor the API key is ever in the file, though the agent holds both.
  EXPECT_NE(ReadFile(dataDir + "/agent-registration.json").find("\"tok-1\""), std::string::npos);
  const std::string state = ReadFile(stateFile);
  EXPECT_EQ(state.find("tok-1"), std::string::npos) << state;
  EXPECT_EQ(state.find("k3y-for-tests"), std::string::npos) << state;
  struct stat info {};
  ASSERT_EQ(stat(stateFile.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);

  // A killed agent leaves its last state behind: not running.
  const pid_t killed = pid;
  kill(pid, SIGKILL);
  e2e::WaitExit(pid);
  pid = -1;
  st = Status();
  EXPECT_EQ(st.first, 3) << st.second;
  EXPECT_NE(st.second.find("status: not running\n  corvantis-config is not running: pid " +
                           std::to_string(killed) + " is gone"),
            std::string::npos)
      << st.second;
}

// A run that starts with a configuration others may read says so once, although the start reads the
// file twice (the check before the run and the watcher's first load); the reload after a chmod that puts
// it right says nothing more.
TEST_F(AgentRunTest, AConfigurationOthersMayReadIsNamedOnceAtTheStart) {
  const std::string exposed =
      "Configuration file " + configPath + " is readable by other users and holds the API key";
  std::filesystem::permissions(configPath, std::filesystem::perms(0644));
  StartAgent();
  ASSERT_TRUE(Logged("Next checkin in"));
  EXPECT_EQ(Count(exposed), 1u) << Log();
  const std::string log = Log();
  const size_t at = log.find(exposed);
  ASSERT_NE(at, std::string::npos);
  const size_t lineStart = log.rfind('\n', at) + 1;  // npos + 1 is the first line
  EXPECT_TRUE(log.substr(lineStart, at - lineStart).starts_with("=> config [WARNING]: ")) << log;
  std::filesystem::permissions(configPath, std::filesystem::perms(0600));
  ASSERT_TRUE(e2e::Eventually(
      [&] { return Count("New configuration looks good. Updating configuration.") >= 2; }, 30s));
  EXPECT_EQ(Count(exposed), 1u) << Log();
  EXPECT_EQ(Terminate().first, 0);
}

TEST_F(AgentRunTest, ASecondAgentOnTheSameDataDirectoryRefusesToStart) {
  StartAgent();
  ASSERT_TRUE(Logged("Next checkin in"));
  const int second = e2e::WaitExit(
      e2e::Spawn(CORVANTIS_CONFIG_EXE, {"-log", "discard", "-datadir", dataDir, "-config", configPath},
                 {{"AWS_EC2_METADATA_DISABLED", "true"}}, dir.File("out2.txt"), dir.File("err2.txt")),
      10s);
  EXPECT_EQ(second, 14);
  EXPECT_EQ(ReadFile(dir.File("out2.txt")), "Cannot take the data directory " + dataDir + ": " + dataDir +
                                                "/agent.lock is locked by another process\n");
  EXPECT_EQ(Terminate().first, 0);
}

// The agent stops with the program that started it only when that program is the base program, which
// names itself in the environment; an agent started by hand outlives what started it. The starter here is
// a thread of this test: the system tells a child of its parent's death when the thread that started it
// ends.
TEST_F(AgentRunTest, OnlyAnAgentTheBaseStartedStopsWithItsStarter) {
  const struct {
    const char* name;
    std::function<e2e::Env()> env;
    bool keepsRunning;
    bool stopsBeforeLogging;  // it stops at once, before it has done anything
  } cases[] = {
      {"started by hand", [] { return e2e::Env{}; }, true, false},
      {"started by the base program",
       [] {
         return e2e::Env{{"CORVANTIS_BASE_PID", std::to_string(getpid())}};
       },
       false, false},
      // The base program died before the agent looked: the agent has been handed to another parent.
      {"started by a base program that is gone",
       [] {
         return e2e::Env{{"CORVANTIS_BASE_PID", "1"}};
       },
       false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(logPath);
    std::thread starter([&] {
      StartAgent(c.env());
      // The agent has armed whatever it arms by the time it routes its signals.
      if (!c.stopsBeforeLogging) {
        EXPECT_TRUE(Logged("Setting up signal handlers"));
      }
    });
    starter.join();
    if (c.keepsRunning) {
      ASSERT_TRUE(Logged("Checkin Successful"));
      EXPECT_TRUE(AgentRuns());
      EXPECT_EQ(Log().find("Received signal"), std::string::npos);
      const auto [status, took] = Terminate();
      EXPECT_EQ(status, 0);
    } else {
      const int status = e2e::WaitExit(pid, 20s);
      pid = -1;
      if (c.stopsBeforeLogging) {
        EXPECT_EQ(status, -1) << "ended by the terminate signal";
        EXPECT_EQ(Log(), "");
      } else {
        EXPECT_EQ(status, 0);
        EXPECT_NE(Log().find("Received signal terminated"), std::string::npos);
      }
    }
  }
}

// Every module runs although the soft limit on open descriptors that the agent starts with would hold
// only about half of their pipes: the agent raises it to the hard limit. Three hundred modules (two
// pipe ends each, beside the agent's own few dozen descriptors) under a soft limit of 512 and a hard
// one of 4096.
TEST_F(AgentRunTest, ManyModulesRunUnderALowSoftDescriptorLimit) {
  constexpr int kModules = 300;
  json modules = json::object();
  for (int i = 0; i < kModules; ++i) {
    const std::string name = "m" + std::to_string(i);
    modules[name] = Offer(name, "1.0", "well", {{"n", i}});
  }
  SetReply(modules);
  launcher = {"/usr/bin/prlimit", "--nofile=512:4096"};
  StartAgent();
  for (int i = 0; i < kModules; ++i) {
    ASSERT_TRUE(WaitAnswers("m" + std::to_string(i), "initial", 1)) << "m" << i;
  }
  EXPECT_TRUE(Logged("Open descriptor limit 4096 hard limit 4096 was 512"));
  EXPECT_EQ(Log().find("too many open files"), std::string::npos);
  const auto [status, took] = Terminate();
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace corvantis
