// The application object: the first configuration creates the registrar and the module manager, later
// ones update the live configuration and ask for a check-in; the upgrade hand-off file.
#include "tessary/app/app.h"

#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/process.h"
#include "common/status/state.h"
#if defined(CORVANTIS_TEST_SERVERS)
#include "support/http_server.h"
#endif
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tessary/versions/versions.h"

namespace corvantis::tessary::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Each test has its own temporary directory holding the data directory and the config file.
// Members are destroyed in reverse order, so options, the intake server and the flags go before
// `tmp` removes the directory and before `logs` stops capturing.
class AppTest : public ::testing::Test {
 protected:
  AppTest() {
    flags.DataDir = tmp.File("data");
    flags.ConfigFile = tmp.File("agent.ini");
    fs::create_directories(flags.DataDir);
#if defined(CORVANTIS_TEST_SERVERS)
    // The stub intake answers every check-in with a fixed agent id, token and a check-in interval
    // of 300. The count is atomic because the test polls it while check-ins arrive.
    intake.Handle(
        "/intake/accounts/.*/agents/checkin", [this](const httplib::Request&, httplib::Response& res) {
          ++checkins;
          res.set_header("Vexa-Auth", "tok-1");
          res.set_content(R"({"agent":"agent-7","checkinIn":300,"expiration":"2099-01-02T03:04:05Z"})",
                          "application/json");
        });
#endif
    // Fixed host facts with no AWS or Kubernetes data, so the registrar's facts are the same on
    // every machine.
    options.registrar.facts.hostname = [] { return std::string("host-1"); };
    options.registrar.facts.getAwsData = [](const sync::Signal*) {
      return std::optional<tessary::registrar::AwsData>();
    };
    options.registrar.facts.getK8sData = [](const conf::Config&, const sync::Signal*) {
      return std::optional<tessary::registrar::K8sData>();
    };
    options.registrar.facts.systemId = [] { return std::string("system-1"); };
  }
  // With valid=false the account line is left out. For example, WriteConfig("env:one", true)
  // writes the account, apikey, intake = <url>/intake, tags = env:one and canary = true, one per
  // line.
  void WriteConfig(const std::string& tags, bool canary, bool valid = true) {
    WriteFile(flags.ConfigFile, std::string(valid ? "account = 0123abcd-4567-89ef-0123-456789abcdef\n" : "") +
                                    "apikey = k3y-for-tests-0123456789xyz\nintake = " + IntakeUrl() +
                                    "/intake\ntags = " + tags + "\ncanary = " + (canary ? "true" : "false") +
                                    "\n");
  }
  // Polls the counter every 2 ms for up to 20 s. Returns false when fewer than n check-ins have
  // arrived by then.
  bool WaitCheckins(int n) {
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (checkins < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  }

#if defined(CORVANTIS_TEST_SERVERS)
  std::string IntakeUrl() const { return intake.Url(); }
#else
  // Where nothing listens: the cases that need an intake to answer are left out without the servers.
  std::string IntakeUrl() const { return "http://127.0.0.1:1"; }
#endif

  LogCapture logs;
  TempDir tmp;
  flags::BaseFlags flags;
#if defined(CORVANTIS_TEST_SERVERS)
  testsupport::TestHttpServer intake;
#endif
  std::atomic<int> checkins{0};
  AppOptions options;
  // Short pauses make a change of the config file noticed within tens of milliseconds. No start
  // hook is needed here.
  confwatch::ConfigWatcherOptions fastPolls{
      .maxPollDelay = 20ms, .firstPollPause = 10ms, .retryBaseDelay = 10ms, .pollerStarted = nullptr};
};

// Check-ins with an intake: only where the suite has its HTTP test servers.
#if defined(CORVANTIS_TEST_SERVERS)
TEST_F(AppTest, TheFirstConfigurationCreatesThePartsAndLaterOnesUpdateAndCheckIn) {
  WriteConfig("env:one", true);
  confwatch::ConfigWatcher watcher(flags.ConfigFile, fastPolls);
  App app(flags, watcher, options);
  app.Start();
  // The first check-in shows that the first configuration was loaded and acted on.
  ASSERT_TRUE(WaitCheckins(1));
  overlord::Overlord* modules = app.ModuleManager();
  ASSERT_NE(modules, nullptr);
  // canary = true in the file switches the flag on.
  EXPECT_TRUE(flags.Canary);

  // Canary false in the file leaves the flag on; the new tags are in force and one check-in follows.
  WriteConfig("env:two", false);
  ASSERT_TRUE(WaitCheckins(2));
  EXPECT_EQ(app.CurrentConfig()->Tags.at("env"), "two");
  EXPECT_TRUE(flags.Canary);
  EXPECT_EQ(app.ModuleManager(), modules) << "nothing is created twice";

  app.Stop();
  app.Wait();
  EXPECT_TRUE(logs.Has("TRACE", "Stopping application"));
  EXPECT_TRUE(logs.Has("TRACE", "Waiting module overlord"));
}

TEST_F(AppTest, TheStateFileFollowsTheRunWithoutSecretsAndIsWrittenLastAfterTheStop) {
  WriteConfig("env:one", false);
  options.stateWriter.minInterval = 1h;  // only changes of state and the final write go out
  confwatch::ConfigWatcher watcher(flags.ConfigFile, fastPolls);
  App app(flags, watcher, options);
  EXPECT_EQ(app.StateBook().Snapshot().Pid, platform::CurrentPid());
  app.Start();
  // The state file lives in the data directory, which the fixture creates.
  const std::string path = flags.DataDir + "/agent-state.json";
  std::optional<status::AgentState> state;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // Reads until a write records an ok registration. At first the file may not exist (ReadFile then
  // gives ""), and earlier writes may come before the registration.
  while (!state && std::chrono::steady_clock::now() < deadline) {
    auto read = status::DecodeAgentState(ReadFile(path));
    if (read && read->Registration.LastOutcome == "ok") state = *read;
    std::this_thread::sleep_for(2ms);
  }
  ASSERT_TRUE(state) << ReadFile(path);
  EXPECT_EQ(state->Pid, platform::CurrentPid());
  EXPECT_EQ(state->ConfigFile, flags.ConfigFile);
  EXPECT_EQ(state->Version, tessary::versions::VersionAndBuild());
  EXPECT_EQ(state->Registration.Agent, "agent-7");
  EXPECT_EQ(state->Registration.CheckinIn, 300);
  EXPECT_EQ(state->Registration.ConsecutiveErrors, 0);

  // Taken before Stop, so a WrittenAt at or after it can only come from a write made during or
  // after stopping.
  const datetime::Time beforeStop = datetime::Time::Now();
  app.Stop();
  app.Wait();
  auto last = status::DecodeAgentState(ReadFile(path));
  ASSERT_TRUE(last);
  EXPECT_GE(last->WrittenAt, beforeStop) << "the final write";
  // Neither the token from the intake's Vexa-Auth header nor the API key from the config file may
  // appear in the state text.
  const std::string text = ReadFile(path);
  EXPECT_EQ(text.find("tok-1"), std::string::npos) << text;
  EXPECT_EQ(text.find("k3y-for-tests"), std::string::npos) << text;
}
#endif  // CORVANTIS_TEST_SERVERS

TEST_F(AppTest, AStopBeforeAnyConfigurationCreatesNothing) {
  // Without its account line the file never yields a configuration, so Stop comes before anything
  // is created and no check-in is made.
  WriteConfig("env:one", false, /*valid=*/false);
  confwatch::ConfigWatcher watcher(flags.ConfigFile, fastPolls);
  App app(flags, watcher, options);
  app.Start();
  app.Stop();
  app.Wait();
  EXPECT_EQ(app.ModuleManager(), nullptr);
  EXPECT_EQ(app.CurrentConfig(), nullptr);
  EXPECT_EQ(checkins, 0);
}

TEST_F(AppTest, RequestUpgradeWritesTheHandOffFileAndRaisesTheKillSignal) {
  // Only this text goes into the hand-off file. The test never creates the executable.
  const std::string exe = "/var/lib/corvantis/modules/corvantis-config/9.9.9/corvantis-config";
  struct Case {
    std::string name;
    std::function<void()> prepare;
    bool written;
  };
  // Even when the data directory was removed beforehand, the hand-off file is expected to be
  // written.
  std::vector<Case> cases{{"plain", [] {}, true},
                          {"data directory removed", [&] { fs::remove_all(flags.DataDir); }, true}};
#if !defined(_WIN32)
  // On Windows the read-only attribute of a directory keeps nobody from writing into it.
  cases.push_back({"read-only data directory",
                   [&] {
                     fs::permissions(tmp.path(), fs::perms(0755));  // only the data directory refuses
                     fs::permissions(flags.DataDir, fs::perms(0555));
                   },
                   false});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an existing, writable data directory and no hand-off file, since an
    // earlier case may have removed the directory or left it read-only.
    fs::create_directories(flags.DataDir);
    fs::permissions(flags.DataDir, fs::perms(0755));
    fs::remove(flags.ExeLocation());
    c.prepare();
    confwatch::ConfigWatcher watcher(flags.ConfigFile, fastPolls);
    App app(flags, watcher, options);
    if (c.written) {
      app.RequestUpgrade(exe);
    } else {
      // As root the 0555 bits would not stop the write, so the call runs under an unprivileged
      // user's checks. The case fails if those checks cannot be switched.
      ASSERT_TRUE(testsupport::WithoutFilePrivileges([&] { app.RequestUpgrade(exe); }));
    }
    EXPECT_TRUE(logs.Has("INFO", "Requesting application upgrade " + exe));
    // The kill signal is raised only when the file was written.
    EXPECT_EQ(app.KillChannel()->Raised(), c.written);
    if (c.written) {
      EXPECT_EQ(ReadFile(flags.ExeLocation()), exe);
#if !defined(_WIN32)
      // Windows keeps no permission bits: a file's access list says who may read it.
      struct stat st {};
      ASSERT_EQ(stat(flags.ExeLocation().c_str(), &st), 0);
      // The hand-off file must be readable by everyone but writable only by its owner.
      EXPECT_EQ(st.st_mode & 0777, 0644u);
#endif
      EXPECT_FALSE(fs::exists(flags.ExeLocation() + ".tmp"));
    } else {
      EXPECT_TRUE(
          logs.Has("WARNING", "Failed to write executable location to " + flags.ExeLocation() + " " + exe));
      EXPECT_FALSE(fs::exists(flags.ExeLocation()));
    }
    // Restores write permission so that the next case and TempDir's removal of the directory can
    // proceed.
    fs::permissions(flags.DataDir, fs::perms(0755));
  }
}

}  // namespace
}  // namespace corvantis::tessary::app
