// The base program driven as the service manager and an operator drive it: a copy of corvantis-base
// with the agent's stand-in (fake_agent) next to it as corvantis-config, real signals, exit statuses,
// the text on standard output and the lines of its log file. The stand-in reports its starts and
// terminate signals to a datagram socket of the test and behaves as its plan file says.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/build/build.h"
#include "common/datetime/datetime.h"
#include "common/status/state.h"
#include "e2e_support.h"
#include "support/datagram.h"
#include "support/temp_dir.h"

extern char** environ;

namespace corvantis {
namespace {

namespace fs = std::filesystem;
using testsupport::DatagramSocket;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;
using Env = std::map<std::string, std::string>;

bool Inherited(std::string_view entry) {
  for (std::string_view dropped : {"INVOCATION_ID=", "NOTIFY_SOCKET=", "WATCHDOG_USEC=", "WATCHDOG_PID="}) {
    if (entry.starts_with(dropped)) return false;
  }
  return true;
}

class BaseTest : public ::testing::Test {
 protected:
  BaseTest() {
    fs::create_directories(Bin());
    fs::copy_file(CORVANTIS_BASE_EXE, Base());
    fs::copy_file(FAKE_AGENT, DefaultAgent());
    WriteFile(dir_.File("agent.ini"), "");
  }
  ~BaseTest() override {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }

  std::string Bin() const { return dir_.File("bin"); }
  std::string Data() const { return dir_.File("data"); }
  std::string Base() const { return Bin() + "/corvantis-base"; }
  std::string DefaultAgent() const { return Bin() + "/corvantis-config"; }
  std::string LogFile() const { return dir_.File("base.log"); }
  std::vector<std::string> RunArgs() const {
    return {"-log", LogFile(), "-verbose", "6", "-datadir", Data(), "-config", dir_.File("agent.ini")};
  }
  // What the stand-in at `path` reports when started with the base program's flags (and `extra`).
  std::string StartReport(const std::string& path, const std::string& extra = "") const {
    return "start " + path + " -log " + LogFile() + " -verbose 6 -datadir " + Data() + " -config " +
           dir_.File("agent.ini") + extra;
  }
  void Plan(const std::string& plan) { WriteFile(Data() + "/plan", plan); }
  // A copy of the stand-in at `path`.
  std::string AgentCopy(const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file(FAKE_AGENT, path);
    return path;
  }

  // Starts the copy of the base program with `args`; standard output and error go to files.
  void Start(const std::vector<std::string>& args, const Env& env = {}) {
    std::vector<std::string> argStore = {Base()};
    argStore.insert(argStore.end(), args.begin(), args.end());
    std::vector<std::string> envStore;
    for (char** e = environ; *e != nullptr; ++e) {
      if (Inherited(*e)) envStore.emplace_back(*e);
    }
    for (const auto& [name, value] : env) envStore.push_back(name + "=" + value);
    auto pointers = [](std::vector<std::string>& store) {
      std::vector<char*> p;
      for (auto& s : store) p.push_back(s.data());
      p.push_back(nullptr);
      return p;
    };
    std::vector<char*> argv = pointers(argStore), envp = pointers(envStore);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, dir_.File("stdout.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, dir_.File("stderr.txt").c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int spawned = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ASSERT_EQ(spawned, 0);
  }
  // The exit status of the base program; -1 when a signal ended it.
  int Wait() {
    int wstatus = 0;
    while (waitpid(pid_, &wstatus, 0) < 0) {
    }
    pid_ = -1;
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
  }
  int Run(const std::vector<std::string>& args, const Env& env = {}) {
    Start(args, env);
    return Wait();
  }
  void Signal(int sig) { ASSERT_EQ(kill(pid_, sig), 0); }
  std::string Out() const { return ReadFile(dir_.File("stdout.txt")); }
  std::string Err() const { return ReadFile(dir_.File("stderr.txt")); }
  std::string Log() const { return ReadFile(LogFile()); }
  bool Logged(const std::string& level, const std::string& message) const {
    const std::string log = Log();
    for (size_t at = log.find("=> base [" + level + "]: "); at != std::string::npos;
         at = log.find("=> base [" + level + "]: ", at + 1)) {
      const size_t end = log.find('\n', at);
      if (log.substr(at, end - at).ends_with(": " + message)) return true;
    }
    return false;
  }

  TempDir dir_;
  const bool madeData_ = fs::create_directories(Data());
  DatagramSocket events_{Data() + "/events.sock"};
  pid_t pid_ = -1;
};

TEST_F(BaseTest, StartUpFailuresAndTheVersion) {
  const std::string usage = "Usage of corvantis-base:\n";
  const std::string logFailure =
      "Failed to setup logging. Probably something to do with the log file specified.\n"
      "Check your permissions and the log file path.\n"
      "Error = open " +
      dir_.File("no/such/dir/base.log") + ": no such file or directory\n";
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
    bool usage;
  } cases[] = {
      {"version",
       {"-version", "-log", LogFile()},
       0,
       "Corvantis Agent base version 2.0.6." + std::string(build::Build) + "\n",
       false},
      {"no configuration file",
       {"-log", LogFile(), "-datadir", Data()},
       1,
       "Config file is required!\n",
       true},
      {"no data directory",
       {"-log", LogFile(), "-config", dir_.File("agent.ini")},
       1,
       "Data dir is required!\n",
       true},
      {"data directory missing",
       {"-log", LogFile(), "-config", dir_.File("agent.ini"), "-datadir", dir_.File("missing")},
       13,
       "Data dir must exist and be writable by this process!\n",
       false},
      {"log file cannot be opened",
       {"-log", dir_.File("no/such/dir/base.log"), "-config", dir_.File("agent.ini"), "-datadir", Data()},
       10,
       logFailure,
       false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Run(c.args), c.status) << c.name;
    EXPECT_EQ(Out(), c.out) << c.name;
    EXPECT_EQ(Err().starts_with(usage), c.usage) << c.name << ": " << Err();
    if (c.usage) {
      EXPECT_NE(Err().find("  -datadir string\n"), std::string::npos) << c.name;
    }
    EXPECT_FALSE(fs::exists(LogFile())) << c.name;
  }
  EXPECT_EQ(Run({"-bogus"}), 2);
  EXPECT_TRUE(Err().starts_with("flag provided but not defined: -bogus\n")) << Err();
  EXPECT_EQ(events_.Recv(std::chrono::milliseconds(0)), std::nullopt) << "no agent was started";
}

TEST_F(BaseTest, CheckModesRunTheAgentOnceAndMapItsStatus) {
  const struct {
    std::vector<std::string> flags;
    std::string plan;
    std::string passed;  // the arguments after the passed-on flags
    int status;
  } cases[] = {
      {{"-check-config"}, "exit 0\n", " -check-config", 0},
      {{"-check-config"}, "exit 11\n", " -check-config", 1},
      {{"-check-connection"}, "exit 0\n", " -check-connection", 0},
      {{"-check-connection", "-canary"}, "exit 12\n", " -canary -check-connection", 1},
      {{"-check-connection", "-check-config"}, "exit 0\n", " -check-config", 0},
  };
  for (const auto& c : cases) {
    Plan(c.plan);
    std::vector<std::string> args = RunArgs();
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    EXPECT_EQ(Run(args), c.status) << c.passed;
    EXPECT_EQ(events_.Recv(), StartReport(DefaultAgent(), c.passed));
    EXPECT_EQ(events_.Recv(std::chrono::milliseconds(0)), std::nullopt) << "started once only";
  }
  fs::remove(DefaultAgent());
  std::vector<std::string> args = RunArgs();
  args.push_back("-check-config");
  EXPECT_EQ(Run(args), 1);
  EXPECT_TRUE(
      Logged("FATAL", "Error starting command start " + DefaultAgent() + ": no such file or directory"));
  EXPECT_FALSE(fs::exists(Data() + "/base-state.json")) << "the check modes record no agent";
}

TEST_F(BaseTest, TheHandOffFileNamesTheAgentOrTheDefaultIsUsed) {
  const std::string alt = AgentCopy(dir_.File("alt/corvantis-config"));
  const std::string location = Data() + "/exe-location";
  WriteFile(dir_.File("plain"), "not a program\n");
  const std::string defaultWarning = "will use default";
  const struct {
    const char* name;
    std::function<void()> setUp;
    std::string agent;
    std::vector<std::string> warnings;  // WARNING messages expected in the log
  } cases[] = {
      {"no hand-off file",
       [] {},
       DefaultAgent(),
       {"Failed to read exe location from " + location + " open " + location + ": no such file or directory",
        "Unable to execute  will use default"}},
      {"path and a line end", [&] { WriteFile(location, alt + "\n"); }, alt, {}},
      {"path in white space", [&] { WriteFile(location, " \t" + alt + " \r\n"); }, alt, {}},
      {"path that does not exist",
       [&] { WriteFile(location, dir_.File("gone/corvantis-config") + "\n"); },
       DefaultAgent(),
       {"Unable to execute " + dir_.File("gone/corvantis-config") + " will use default"}},
      {"1 MiB", [&] { WriteFile(location, alt + std::string(1 << 20, 'a')); }, DefaultAgent(), {}},
      {"NUL bytes", [&] { WriteFile(location, alt + std::string(3, '\0') + "x"); }, DefaultAgent(), {}},
      {"a directory",
       [&] { WriteFile(location, Bin()); },
       DefaultAgent(),
       {"Unable to execute " + Bin() + " will use default"}},
      {"a file that is not executable",
       [&] { WriteFile(location, dir_.File("plain")); },
       DefaultAgent(),
       {"Unable to execute " + dir_.File("plain") + " will use default"}},
      {"unreadable hand-off file",
       [&] { fs::create_directory(location); },
       DefaultAgent(),
       {"Failed to read exe location from " + location + " read " + location + ": is a directory",
        "Unable to execute  will use default"}},
  };
  for (const auto& c : cases) {
    fs::remove_all(location);
    fs::remove(LogFile());
    fs::remove(Data() + "/starts");
    c.setUp();
    Plan("wait\n");
    Start(RunArgs());
    EXPECT_EQ(events_.Recv(), StartReport(c.agent)) << c.name;
    Signal(SIGTERM);
    EXPECT_EQ(events_.Recv(), "terminated") << c.name;
    EXPECT_EQ(Wait(), 0) << c.name;
    for (const std::string& w : c.warnings)
      EXPECT_TRUE(Logged("WARNING", w)) << c.name << ": " << w << "\n" << Log();
    if (c.agent == alt) {
      EXPECT_EQ(Log().find("[WARNING]"), std::string::npos) << c.name;
    } else {
      EXPECT_NE(Log().find(defaultWarning), std::string::npos) << c.name;
    }
    EXPECT_EQ(Log().find("[ERROR]"), std::string::npos) << c.name << "\n" << Log();
  }
}

TEST_F(BaseTest, TheTerminateSignalStopsTheAgentAndItsModulesThenTheBase) {
  Plan("module\n");
  Start(RunArgs());
  EXPECT_EQ(events_.Recv(), StartReport(DefaultAgent()));
  EXPECT_EQ(events_.Recv(), "module-started");
  Signal(SIGTERM);
  EXPECT_EQ(events_.Recv(), "terminated");
  EXPECT_EQ(events_.Recv(), "module-stopped");
  EXPECT_EQ(Wait(), 0);
  EXPECT_TRUE(Logged("INFO", "Received signal terminated")) << Log();
  EXPECT_TRUE(Logged("INFO", "base service stopped")) << Log();
  EXPECT_EQ(events_.Recv(std::chrono::milliseconds(0)), std::nullopt) << "started again after the stop";
}

TEST_F(BaseTest, TheAgentIsTerminatedWhenTheBaseDies) {
  Plan("wait\n");
  Start(RunArgs());
  EXPECT_EQ(events_.Recv(), StartReport(DefaultAgent()));
  Signal(SIGKILL);
  EXPECT_EQ(Wait(), -1);
  EXPECT_EQ(events_.Recv(), "terminated");
}

TEST_F(BaseTest, TheUpgradeLoop) {
  const std::string next = AgentCopy(dir_.File("modules/corvantis-config/2.2.1/corvantis-config"));
  Plan("handoff " + next + "\nwait\n");
  Start(RunArgs());
  EXPECT_EQ(events_.Recv(), StartReport(DefaultAgent()));
  EXPECT_EQ(events_.Recv(), StartReport(next));
  Signal(SIGTERM);
  EXPECT_EQ(events_.Recv(), "terminated");
  EXPECT_EQ(Wait(), 0);
  EXPECT_EQ(Log().find("[ERROR]"), std::string::npos) << Log();
}

TEST_F(BaseTest, ServiceModeReportsItsStatesToTheServiceManager) {
  DatagramSocket manager(dir_.File("notify.sock"));
  Plan("wait\n");
  Start(RunArgs(), {{"INVOCATION_ID", "0123456789abcdef"}, {"NOTIFY_SOCKET", manager.path()}});
  EXPECT_EQ(manager.Recv(), "STATUS=starting");
  EXPECT_EQ(manager.Recv(), "READY=1");
  EXPECT_EQ(events_.Recv(), StartReport(DefaultAgent()));
  Signal(SIGTERM);
  EXPECT_EQ(manager.Recv(), "STOPPING=1");
  EXPECT_EQ(events_.Recv(), "terminated");
  EXPECT_EQ(Wait(), 0);
}

TEST_F(BaseTest, StatusAddsTheBaseProgramAndTheAgentItRuns) {
  Plan("wait\n");
  Start(RunArgs());
  EXPECT_EQ(events_.Recv(), StartReport(DefaultAgent()));
  const std::string baseState = Data() + "/base-state.json";
  std::optional<status::BaseState> recorded;
  ASSERT_TRUE(e2e::Eventually([&] {
    auto decoded = status::DecodeBaseState(ReadFile(baseState));
    if (decoded && decoded->AgentPid > 0) recorded = *decoded;
    return recorded.has_value();
  }));
  EXPECT_EQ(recorded->Pid, pid_);
  EXPECT_EQ(recorded->AgentExecutable, DefaultAgent());
  EXPECT_EQ(recorded->Version, "2.0.6." + std::string(build::Build));

  // The stand-in keeps no state file of its own: written here as a healthy agent would.
  status::AgentState agent;
  agent.Version = "2.2.0.test";
  agent.Pid = recorded->AgentPid;
  agent.StartedAt = agent.Registration.LastSuccessAt = datetime::Time::Now();
  agent.Registration.CheckinIn = 300;
  WriteFile(Data() + "/agent-state.json", status::EncodeAgentState(agent));
  auto status = [&](const std::vector<std::string>& extra) {
    std::vector<std::string> args = {"-status", "-datadir", Data()};
    args.insert(args.end(), extra.begin(), extra.end());
    const int code =
        e2e::WaitExit(e2e::Spawn(Base(), args, {}, dir_.File("status.txt"), dir_.File("status-err.txt")),
                      std::chrono::seconds(20));
    return std::pair<int, std::string>(code, ReadFile(dir_.File("status.txt")));
  };
  auto [code, out] = status({});
  EXPECT_EQ(code, 0) << out;
  EXPECT_TRUE(out.starts_with("corvantis-base    2.0.6." + std::string(build::Build) + ", pid " +
                              std::to_string(pid_) + ", started "))
      << out;
  EXPECT_NE(out.find("\nagent executable  " + DefaultAgent() + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\ncorvantis-config  2.2.0.test, pid " + std::to_string(agent.Pid)), std::string::npos)
      << out;
  std::tie(code, out) = status({"-json"});
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out,
            "{\"base\":" + ReadFile(baseState) + ",\"agent\":" + status::EncodeAgentState(agent) + "}\n");

  // Once the base program (and with it the agent) has stopped: not running.
  const pid_t base = pid_;
  Signal(SIGTERM);
  EXPECT_EQ(events_.Recv(), "terminated");
  EXPECT_EQ(Wait(), 0);
  std::tie(code, out) = status({});
  EXPECT_EQ(code, 3) << out;
  EXPECT_NE(out.find("corvantis-base is not running: pid " + std::to_string(base) + " is gone\n"),
            std::string::npos)
      << out;
}

TEST_F(BaseTest, ServiceModeWithoutAUsableNotificationSocketFails) {
  const std::string missing = dir_.File("missing.sock");
  EXPECT_EQ(Run(RunArgs(), {{"INVOCATION_ID", "0123456789abcdef"}, {"NOTIFY_SOCKET", missing}}), 20);
  const std::string error = "notify socket " + missing + ": connect: no such file or directory";
  EXPECT_TRUE(Logged("ERROR", "base service failed: " + error)) << Log();
  EXPECT_TRUE(Logged("ERROR", "Failed to run application " + error)) << Log();
  EXPECT_EQ(events_.Recv(std::chrono::milliseconds(0)), std::nullopt) << "no agent was started";
}

}  // namespace
}  // namespace corvantis
