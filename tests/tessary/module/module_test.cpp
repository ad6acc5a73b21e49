// The module supervisor with real child processes: the behave_module test program, installed into a real
// module store from archives built here, started, fed, watched, restarted and stopped.
#include "tessary/module/module.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/process.h"
#include "common/platform/signals.h"
#include "common/sync/signal.h"
#include "module_fixture.h"
#include "support/fake_clock.h"
#if defined(CORVANTIS_TEST_SERVERS)
#include "support/http_server.h"
#endif
#include "support/log_capture.h"
#include "support/processes.h"
#include "support/temp_dir.h"
#include "support/threads.h"

namespace corvantis::tessary::module {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::LogCapture;
using testsupport::TempDir;

// ---- what the process looks like to the system ----

int OpenDescriptors() { return testsupport::OpenDescriptorCount(); }
// This process's threads. On Windows only those our tasks started (each names itself): Wine and the C
// runtime start and end threads of their own there, at times no test can order.
int Threads() {
#if defined(_WIN32)
  return testsupport::CountNamedThreads();
#else
  return testsupport::ThreadCount();
#endif
}
// This process's threads but for the pipes' writer tasks ("<name>-module-async-sender", cut to 15
// characters). Under Wine a pipe cannot tell how much room it has, so every heartbeat goes out through
// such a task, which ends once the line is written: they come and go with the heartbeats. On Linux the
// count is of all threads, as above.
int ThreadsButSenders() {
#if defined(_WIN32)
  return testsupport::CountNamedThreads("-module-async");
#else
  return testsupport::ThreadCount();
#endif
}
// What a thread count is made of, for failure messages.
std::string ThreadsText(int count) {
  return fmt::format("{} (named: {})", count, testsupport::NamedThreadsText());
}
// Processes whose parent is this process (on POSIX zombies included).
std::vector<int> Children() { return testsupport::ChildProcesses(); }

// Whether process `pid` exists and has not ended (a zombie has).
bool Running(int pid) {
  const auto facts = platform::ReadProcessFacts(pid);
  return facts && !facts->Ended;
}

#if !defined(_WIN32)
// Uses up this process's open-descriptor limit, but for `leave` descriptors, until destroyed: the soft
// limit is lowered (the hard one stays) and the rest of the table filled with /dev/null.
class UsedUpDescriptors {
 public:
  explicit UsedUpDescriptors(int leave) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, static_cast<rlim_t>(OpenDescriptors() + 64));
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held_.push_back(fd);
    for (int i = 0; i < leave && !held_.empty(); ++i) {
      ::close(held_.back());
      held_.pop_back();
    }
  }
  ~UsedUpDescriptors() { Free(); }
  void Free() {
    for (int fd : held_) ::close(fd);
    held_.clear();
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }

 private:
  rlimit saved_{};
  std::vector<int> held_;
};
#endif

// Takes the program `exe` away from its path. Windows cannot remove the file of a program that runs (a
// module may be between its death and its next start, or already started again), but may rename it.
void TakeAway(const std::string& exe) {
#if defined(_WIN32)
  fs::rename(exe, exe + ".away");
#else
  fs::remove(exe);
#endif
}

// Polls `done` until it holds or `limit` passes: for outcomes that only the kernel reports (a thread or a
// descriptor going away), where no signal can order the test.
template <typename Pred>
bool Eventually(Pred done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Durations in milliseconds; silence restarts and kills off unless a test turns them on.
ModuleTimings Fast() {
  ModuleTimings t;
  t.HeartbeatFrequency = 20ms;
  t.HeartbeatKillTime = 1h;
  t.StartGrace = 1h;
  t.ForceKillTime = 10s;
  t.RestartBase = 20ms;
  t.RestartSplay = 0;
  t.RestartMax = 160ms;
  t.EventLoopRetry.BaseDelay = 10ms;
  t.UpdateRetry.BaseDelay = 50ms;
  t.UpdateRetry.MaxDelay = 100ms;
  t.UpdateRetry.SplayFraction = 0;
  t.Pipes.ReaderRetry.BaseDelay = 10ms;
  t.Pipes.ReaderRetry.MaxDelay = 40ms;
  t.Pipes.SenderRetry.BaseDelay = 10ms;
  return t;
}

class ModuleTest : public ::testing::Test {
 protected:
  ModuleTest() : owner(tmp.str()) {
    platform::IgnoreBrokenPipe();  // as the agent does: a write to a dead module is an error value
    registration = std::make_shared<Registration>(testing::MakeRegistration("agent-1"));
  }
  ~ModuleTest() override {
    if (HasFailure()) {
      const auto lines = logs.Lines();
      for (size_t i = lines.size() > 150 ? lines.size() - 150 : 0; i < lines.size(); ++i) {
        std::cerr << lines[i].raw.substr(0, 400) << "\n";
      }
    }
    for (auto& m : modules) {
      m->Stop();
      m->Wait();
    }
    for (int pid : strays) testsupport::KillProcess(pid);
  }

  ModuleInfo Install(const std::string& name, const std::string& version, const std::string& mode,
                     long ms = 100, json settings = json{{"interval", 10}}) {
    return testing::InstallBehaveModule(owner.store, name, version, mode, ms, std::move(settings));
  }

  std::shared_ptr<Module> New(const std::string& name, ModuleTimings timings = Fast()) {
    auto m = Module::NewModule(owner, name, std::move(timings));
    modules.push_back(m);
    m->Start();
    return m;
  }

  // The Settings of every message `name` sent the agent, in arrival order.
  std::vector<json> Answers(const std::string& name) const {
    std::vector<json> out;
    const std::string head = "Received message from " + name + " ";
    for (const auto& l : logs.Lines()) {
      if (l.level != "TRACE" || !l.message.starts_with(head)) continue;
      const auto from = l.message.find("Settings:");
      const auto to = l.message.rfind(" Heartbeat:");
      if (from == std::string::npos || to == std::string::npos) continue;
      out.push_back(json::parse(l.message.substr(from + 9, to - from - 9)));
    }
    return out;
  }
  std::vector<json> AnswersOf(const std::string& name, const std::string& got) const {
    std::vector<json> out;
    for (auto& a : Answers(name)) {
      if (a.is_object() && a.value("got", "") == got) out.push_back(a);
    }
    return out;
  }
  bool WaitAnswers(const std::string& name, const std::string& got, int n,
                   std::chrono::milliseconds limit = 30s) {
    return logs.WaitForContaining("TRACE",
                                  "Received message from " + name +
                                      " {Registration:absent Config:absent Settings:{\"got\":\"" + got + "\"",
                                  n, limit);
  }
  // The module's row in the owner's state book, absent when it has none.
  std::optional<status::ModuleState> Row(const std::string& name) const {
    for (const auto& m : owner.book.Snapshot().Modules) {
      if (m.Name == name) return m;
    }
    return std::nullopt;
  }
  int Starts(const std::string& name) const {
    return logs.CountContaining("DEBUG", fmt::format("Starting module {} ", name));
  }

  LogCapture logs;
  TempDir tmp;
  testing::TestOwner owner;
  std::shared_ptr<const Registration> registration;
  std::vector<std::shared_ptr<Module>> modules;
  std::vector<int> strays;  // grandchildren to kill at the end
};

// ---- the ordinary life of a module ----

TEST_F(ModuleTest, StartsWithTheInitialMessageAndAnswersHeartbeats) {
  auto m = New("alpha");
  m->SetInfo(registration, Install("alpha", "1.0", "well", 100, json{{"interval", 10}, {"paths", {"/"}}}));
  ASSERT_TRUE(WaitAnswers("alpha", "initial", 1));
  ASSERT_TRUE(WaitAnswers("alpha", "heartbeat", 3));

  const json initial = AnswersOf("alpha", "initial").at(0);
  EXPECT_EQ(initial["settings"], (json{{"interval", 10}, {"paths", {"/"}}}));
  EXPECT_EQ(initial["kubernetes"], "first");
  EXPECT_EQ(initial["pid"], m->ChildPid());
  // The initial message is the first thing the module reads.
  EXPECT_EQ(Answers("alpha").at(0)["got"], "initial");
  EXPECT_EQ(m->CurrentVersion(), "1.0");
  // The module's arguments are the agent's own flags.
  EXPECT_TRUE(logs.Contains(
      "DEBUG", fmt::format("Starting module alpha {}", *owner.store.modVersionExe("alpha", "1.0"))));
  EXPECT_TRUE(logs.Contains("DEBUG", "[-log stderr -verbose 4 -datadir " + tmp.str()));
  // Neither the token nor the API key reaches a log line.
  for (const auto& l : logs.Lines()) {
    EXPECT_EQ(l.raw.find("token-secret"), std::string::npos) << l.raw;
    EXPECT_EQ(l.raw.find("api-key-secret"), std::string::npos) << l.raw;
  }
}

TEST_F(ModuleTest, SameVersionSendsRegistrationAndSettingsWithoutRestart) {
  auto m = New("alpha");
  const ModuleInfo info = Install("alpha", "1.0", "well");
  m->SetInfo(registration, info);
  ASSERT_TRUE(WaitAnswers("alpha", "initial", 1));
  ASSERT_TRUE(Eventually([&] { return m->CurrentVersion() == "1.0"; }));
  const int pid = m->ChildPid();

  ModuleInfo again = info;
  again.Settings = json{{"interval", 20}};
  m->SetInfo(std::make_shared<Registration>(testing::MakeRegistration("agent-2")), again);
  ASSERT_TRUE(WaitAnswers("alpha", "registration", 1));
  EXPECT_EQ(AnswersOf("alpha", "registration").at(0)["settings"], json({{"interval", 20}}));
  EXPECT_EQ(m->ChildPid(), pid);
  EXPECT_EQ(Starts("alpha"), 1);
}

TEST_F(ModuleTest, ConfigurationChangesReachTheChild) {
  auto m = New("alpha");
  m->SetConfig();  // no child yet: dropped
  m->SetInfo(registration, Install("alpha", "1.0", "well"));
  ASSERT_TRUE(WaitAnswers("alpha", "initial", 1));
  owner.Replace("second");
  m->SetConfig();
  ASSERT_TRUE(WaitAnswers("alpha", "config", 1));
  EXPECT_EQ(AnswersOf("alpha", "config").size(), 1u);
  EXPECT_EQ(AnswersOf("alpha", "config").at(0)["kubernetes"], "second");
}

TEST_F(ModuleTest, SettingsOfAnyJsonKindPassThroughAndNullChangesNothing) {
  auto m = New("alpha");
  ModuleInfo info = Install("alpha", "1.0", "well", 100, json::array({1, "two", nullptr}));
  ModuleInfo empty = info;
  empty.Settings = nullptr;
  m->SetInfo(registration, empty);
  m->SetInfo(registration, std::nullopt);
  EXPECT_EQ(logs.Count("DEBUG", "Empty settings on module update alpha"), 2);

  m->SetInfo(registration, info);
  ASSERT_TRUE(WaitAnswers("alpha", "initial", 1));
  EXPECT_EQ(AnswersOf("alpha", "initial").at(0)["settings"], json::array({1, "two", nullptr}));
  m->SetInfo(registration, empty);  // not even the update stamp changes: the child keeps running
  EXPECT_EQ(Starts("alpha"), 1);
}

TEST_F(ModuleTest, ANewerVersionSupersedesAnUpdateWaitingForItsRetry) {
  auto m = New("alpha");
  // 2.0 cannot be downloaded (nothing listens on port 1), so its task waits for a retry ...
  ModuleInfo broken = Install("alpha", "2.0", "well");
  fs::remove(*owner.store.modTgz("alpha", "2.0"));
  m->SetInfo(registration, broken);
  ASSERT_TRUE(logs.WaitForContaining("ERROR", "Recovered error inside Download-module-alpha"));
  // ... when 3.0 arrives and goes through.
  m->SetInfo(registration, Install("alpha", "3.0", "well"));
  ASSERT_TRUE(logs.WaitFor("TRACE", "Yielding settings update alpha"));
  ASSERT_TRUE(WaitAnswers("alpha", "initial", 1));
  ASSERT_TRUE(Eventually([&] { return m->CurrentVersion() == "3.0"; }));
  EXPECT_EQ(Starts("alpha"), 1);
  EXPECT_FALSE(fs::exists(*owner.store.modVersionDir("alpha", "2.0")));
}

TEST_F(ModuleTest, AnUpgradeReplacesTheChildAndCleansUpTheOldVersion) {
  auto m = New("alpha");
  m->SetInfo(registration, Install("alpha", "1.0", "well"));
  ASSERT_TRUE(WaitAnswers("alpha", "initial", 1));
  const int first = m->ChildPid();
  m->SetInfo(registration, Install("alpha", "1.1", "well"));
  ASSERT_TRUE(WaitAnswers("alpha", "initial", 2));
  ASSERT_TRUE(Eventually([&] { return m->CurrentVersion() == "1.1"; }));
  EXPECT_NE(m->ChildPid(), first);
  EXPECT_FALSE(fs::exists(*owner.store.modVersionDir("alpha", "1.0")));
  EXPECT_TRUE(logs.WaitFor("DEBUG", "alpha shut down normally"));
}

// ---- deaths, silence and restarts ----

TEST_F(ModuleTest, RestartBackOffGrowsWhileRunsStayShortAndStartsAgainOnlyAfterAStableRun) {
  struct Case {
    std::string mode;  // "exit" dies before saying anything; "die" answers the initial message first;
                       // "talk-die" answers everything for 300 ms, longer than the stable period
    std::vector<std::string> delays;
    int warnings;  // from the third quick restart in a row on, one per restart
  };
  for (const Case& c : {Case{"exit", {"20ms", "40ms", "80ms", "160ms", "160ms"}, 3},
                        Case{"die", {"20ms", "40ms", "80ms", "160ms", "160ms"}, 3},
                        Case{"talk-die", {"20ms", "20ms", "20ms", "20ms", "20ms"}, 0}}) {
    SCOPED_TRACE(c.mode);
    logs.Clear();
    const std::string name = "m-" + c.mode;
    ModuleTimings t = Fast();
    // Short enough for "talk-die" to pass it, long beyond a slow start of the others.
    if (c.mode == "talk-die") t.StablePeriod = 100ms;
    auto m = New(name, t);
    m->SetInfo(registration, Install(name, "1.0", c.mode, c.mode == "talk-die" ? 300 : 0));
    const std::string line = fmt::format(
        "Unexpected read channel close caused by dead process {} Restarting process after ", name);
    ASSERT_TRUE(logs.WaitForContaining("DEBUG", line, 5, 60s));
    m->Stop();
    m->Wait();
    std::vector<std::string> delays;
    for (const auto& l : logs.Messages("DEBUG")) {
      if (l.starts_with(line)) delays.push_back(l.substr(line.size()));
    }
    delays.resize(5);
    EXPECT_EQ(delays, c.delays);
    EXPECT_TRUE(logs.Contains("DEBUG", "Attempting to start process after the sleep... " + name));
    std::vector<std::string> warned;
    for (const auto& l : logs.Messages("WARNING")) {
      if (l.starts_with("Module keeps ending soon after its start " + name + " ")) warned.push_back(l);
    }
    if (c.warnings == 0) {
      EXPECT_TRUE(warned.empty()) << warned.front();
      continue;
    }
    ASSERT_GE(warned.size(), size_t(c.warnings));
    for (int i = 0; i < c.warnings; ++i) {
      EXPECT_EQ(warned[i],
                fmt::format("Module keeps ending soon after its start {} quick restarts in a row {} "
                            "next start after {}",
                            name, i + 3, c.delays[i + 2]));
    }
  }
}

TEST_F(ModuleTest, ADeadChildIsBackAfterTheDefaultBackOff) {
  ModuleTimings t = Fast();
  t.RestartBase = ModuleTimings{}.RestartBase;
  t.RestartSplay = ModuleTimings{}.RestartSplay;
  auto m = New("alpha", t);
  m->SetInfo(registration, Install("alpha", "1.0", "die", 0));
  ASSERT_TRUE(WaitAnswers("alpha", "initial", 2));
  // About 100 ms (75 to 125 with the spread) between the death and the next start.
  const auto lines = logs.Lines();
  auto death = std::find_if(lines.begin(), lines.end(), [](const auto& l) {
    return l.message.starts_with("Unexpected read channel close caused by dead process alpha");
  });
  ASSERT_NE(death, lines.end());
  EXPECT_TRUE(death->message.ends_with("ms")) << death->message;
  const int ms = std::stoi(death->message.substr(death->message.rfind(' ') + 1));
  EXPECT_GE(ms, 87);
  EXPECT_LE(ms, 113);
}

TEST_F(ModuleTest, SilentChildrenAreRestartedAfterTheGraceAndTalkingOnesAreNot) {
  ModuleTimings quick = Fast();
  quick.StartGrace = 300ms;
  quick.HeartbeatKillTime = 300ms;
  // The talking module's grace and silence limit are generous: a loaded machine may take seconds to
  // start a process (Wine does, with many tests at once) and hold its answers back for hundreds of
  // milliseconds. It still has to answer for longer than both, so that it would have been restarted
  // had its answers not counted.
  ModuleTimings generous = quick;
  generous.StartGrace = 3s;
  generous.HeartbeatKillTime = 3s;
  auto silent = New("quiet", quick);
  auto talking = New("talky", generous);
  silent->SetInfo(registration, Install("quiet", "1.0", "silent"));
  talking->SetInfo(registration, Install("talky", "1.0", "well"));
  ASSERT_TRUE(logs.WaitForContaining("DEBUG", "Starting module quiet ", 3));
  // Heartbeats go out every 20 ms: 200 answers take at least 4 s.
  constexpr int kAnswers = 200;
  ASSERT_GT(kAnswers * generous.HeartbeatFrequency,
            std::max(generous.StartGrace, generous.HeartbeatKillTime));
  ASSERT_TRUE(WaitAnswers("talky", "heartbeat", kAnswers, 60s));
  EXPECT_EQ(Starts("talky"), 1) << Row("talky").value_or(status::ModuleState{}).LastError;
}

TEST_F(ModuleTest, AGrandchildHoldingTheOutputOpenDoesNotHideTheDeath) {
  // Fast() never lets the silence rule restart anything: only the death itself can.
  auto m = New("alpha");
  m->SetInfo(registration, Install("alpha", "1.0", "grandchild"));
  ASSERT_TRUE(WaitAnswers("alpha", "initial", 2));
  const auto answers = AnswersOf("alpha", "initial");
  for (const auto& a : answers) strays.push_back(a["grandchild"].get<int>());
  // The first child's grandchild went with it; the restart came from the end, not from a silence.
  const int first = answers.at(0)["grandchild"].get<int>();
  EXPECT_TRUE(Eventually([&] { return !Running(first); })) << first;
  EXPECT_TRUE(logs.Contains("WARNING", "Killed the processes module alpha left running after it ended"));
  EXPECT_TRUE(logs.Contains("DEBUG", "Unexpected read channel close caused by dead process alpha"));
  m->Stop();
  m->Wait();
  // The stop takes the last child's leftovers with it too (the kill lands a moment after it is sent).
  for (const auto& a : AnswersOf("alpha", "initial")) {
    const int pid = a["grandchild"].get<int>();
    EXPECT_TRUE(Eventually([&] { return !Running(pid); })) << pid;
  }
  EXPECT_TRUE(Children().empty());
}

TEST_F(ModuleTest, AGrandchildThatLeftTheGroupDelaysTheRestartByASecondOnly) {
#if defined(_WIN32)
  // What a module starts joins its Job object, which lets nothing break away: there is no leaving it.
  GTEST_SKIP() << "Windows: nothing a module starts can leave its Job object";
#endif
  auto m = New("alpha");
  m->SetInfo(registration, Install("alpha", "1.0", "escape"));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitAnswers("alpha", "initial", 2));
  for (const auto& a : AnswersOf("alpha", "initial")) strays.push_back(a["grandchild"].get<int>());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(logs.Contains("WARNING", "Module alpha has ended but its output is still open. Restarting it"));
  EXPECT_TRUE(Running(strays.at(0))) << "out of the module's group, out of its reach";
  ASSERT_TRUE(Eventually([&] { return Row("alpha") && Row("alpha")->Restarts >= 1; }));
  EXPECT_NE(Row("alpha")->LastError.find("exited, output left open: restarted"), std::string::npos);
}

#if defined(_WIN32)
// Windows: the module's Job object allows no breakaway, so what a module starts stays within its reach.
TEST_F(ModuleTest, AGrandchildCannotBreakAwayFromTheModulesJob) {
  auto m = New("alpha");
  m->SetInfo(registration, Install("alpha", "1.0", "escape"));
  ASSERT_TRUE(WaitAnswers("alpha", "initial", 1));
  const auto answer = AnswersOf("alpha", "initial").at(0);
  strays.push_back(answer["grandchild"].get<int>());
  EXPECT_EQ(answer["grandchild"], 0) << "a grandchild broke away from the module's job";
}
#endif

TEST_F(ModuleTest, AChildIgnoringTheStopIsKilledAtTheKillTime) {
  ModuleTimings t = Fast();
  t.ForceKillTime = 200ms;
  auto m = New("stubborn", t);
  m->SetInfo(registration, Install("stubborn", "1.0", "ignore-eof"));
  ASSERT_TRUE(WaitAnswers("stubborn", "initial", 1));
  const auto start = std::chrono::steady_clock::now();
  m->Stop();
  m->Wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_TRUE(logs.Has("FATAL", "stubborn unresponsive. Forcefully killing"));
  EXPECT_TRUE(logs.Has("DEBUG", "State after waiting signal: killed"));
  EXPECT_TRUE(Children().empty());
}

TEST_F(ModuleTest, AMissingOrNonExecutableProgramIsRetriedWithBackOffUntilItIsBack) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> breakIt;
    std::string reason;
  };
  std::vector<Case> cases{
      {"gone", [](const std::string& exe) { TakeAway(exe); }, "no such file or directory"}};
#if !defined(_WIN32)
  // Windows runs any program its reader may read: no permission bit takes that away.
  cases.push_back({"noexec", [](const std::string& exe) { fs::permissions(exe, fs::perms::owner_read); },
                   "permission denied"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    auto m = New(c.name);
    m->SetInfo(registration, Install(c.name, "1.0", "die", 0));
    ASSERT_TRUE(WaitAnswers(c.name, "initial", 1));
    // Between two lives of the child the program goes away: the next starts fail, with growing delays.
    const std::string exe = *owner.store.modVersionExe(c.name, "1.0");
    const std::string script = testsupport::ReadFile(exe);
    c.breakIt(exe);
    ASSERT_TRUE(logs.WaitForContaining("ERROR", fmt::format("Failed to start module {} {}", c.name, exe), 3));
    EXPECT_TRUE(logs.Contains("ERROR", c.reason));
    // Restored (a new file, as an upgrade by hand would do): the module comes back by itself.
    fs::remove(exe);
    testsupport::WriteFile(exe, script);
    fs::permissions(exe, fs::perms::owner_all);
    const size_t before = AnswersOf(c.name, "initial").size();
    ASSERT_TRUE(WaitAnswers(c.name, "initial", static_cast<int>(before) + 1));
    m->Stop();
    m->Wait();
  }
}

// With the descriptor limit used up no start can make its pipes, whichever task starts the child (the
// event loop after a death, or an update). Each module says so in one Error line naming it and the
// cause, tries again after the restart back-off (Debug lines), and comes back by itself once
// descriptors are free; the update is never given up on, nor retried as a download.
TEST_F(ModuleTest, AUsedUpDescriptorLimitIsOneErrorLinePerModuleAndTheStartIsTriedAgainUntilItWorks) {
#if defined(__SANITIZE_ADDRESS__)
  // The undefined-behaviour sanitizer checks an object's dynamic type by asking a pipe of its own whether
  // the memory can be read; with no descriptor left the answer is no, and a sound call reads as a fault.
  GTEST_SKIP() << "the undefined-behaviour sanitizer needs descriptors of its own";
#elif defined(_WIN32)
  GTEST_SKIP() << "Windows: a process has no open-descriptor limit a test can lower";
#else
  struct Case {
    std::string name;
    bool byUpdate;  // the first start, by the update task; else a restart after the child was killed
    int leave;      // descriptors left: enough to unpack the version, not to make both pipes
  };
  for (const Case& c : {Case{"restarted", false, 0}, Case{"updated", true, 3}}) {
    SCOPED_TRACE(c.name);
    logs.Clear();
    auto m = New(c.name);
    const ModuleInfo info = Install(c.name, "1.0", "well");
    std::optional<UsedUpDescriptors> used;
    if (c.byUpdate) {
      used.emplace(c.leave);
      m->SetInfo(registration, info);
    } else {
      m->SetInfo(registration, info);
      ASSERT_TRUE(WaitAnswers(c.name, "initial", 1));
      const int child = m->ChildPid();
      used.emplace(c.leave);
      testsupport::KillProcess(child);
    }
    const std::string line = "Cannot create pipe to start module " + c.name + " pipe: too many open files";
    ASSERT_TRUE(logs.WaitForContaining("DEBUG", line, 3)) << "the start is tried again after its back-off";
    used->Free();
    ASSERT_TRUE(WaitAnswers(c.name, "initial", c.byUpdate ? 1 : 2));
    EXPECT_EQ(logs.CountContaining("ERROR", line), 1);
    EXPECT_EQ(logs.CountContaining("ERROR", "Recovered error inside Download-module-" + c.name), 0);
    EXPECT_TRUE(Eventually([&] { return m->CurrentVersion() == "1.0"; }));
    m->Stop();
    m->Wait();
  }
#endif
}

TEST_F(ModuleTest, TheStateBookFollowsEachModulesLife) {
  // Silence restarts only where the case is about them: a slow start under load must not pass for one.
  ModuleTimings quick = Fast();
  quick.StartGrace = 100ms;
  quick.HeartbeatKillTime = 100ms;
  const struct {
    std::string mode;
    ModuleTimings timings;
    std::string state;
    std::string error;  // the start of the last error
    bool restarted;
  } cases[] = {
      {"well", Fast(), "running", "", false},
      {"exit", Fast(), "restarting", "exited unexpectedly: exit status 1", true},
      {"silent", quick, "restarting", "no message for 100ms: restarted", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::string name = "s-" + c.mode;
    auto m = New(name, c.timings);
    ASSERT_TRUE(Row(name));
    EXPECT_EQ(Row(name)->State, "starting");
    m->SetInfo(registration, Install(name, "1.0", c.mode, 0));
    ASSERT_TRUE(Eventually([&] {
      auto row = Row(name);
      return row && row->State == c.state && (row->Restarts >= 2) == c.restarted;
    })) << Row(name)->State;
    const auto row = *Row(name);
    EXPECT_EQ(row.Version, "1.0");
    EXPECT_TRUE(row.LastError.starts_with(c.error)) << row.LastError;
    EXPECT_FALSE(row.StartedAt.IsZero());
    if (c.mode == "well") {
      EXPECT_EQ(row.Pid, m->ChildPid());
      EXPECT_FALSE(row.LastMessageAt.IsZero());
    }
    m->Stop();
    EXPECT_EQ(Row(name)->State, "stopping");
    m->Wait();
    // What the agent's final state file shows after a clean stop.
    EXPECT_EQ(Row(name)->State, "stopped");
    EXPECT_EQ(Row(name)->Pid, 0);
  }

  // A program that cannot be started any more: failed to start, with the reason.
  auto m = New("s-gone");
  m->SetInfo(registration, Install("s-gone", "1.0", "die", 0));
  ASSERT_TRUE(WaitAnswers("s-gone", "initial", 1));
  TakeAway(*owner.store.modVersionExe("s-gone", "1.0"));
  ASSERT_TRUE(Eventually([&] { return Row("s-gone")->State == "failed to start"; }));
  EXPECT_NE(Row("s-gone")->LastError.find("no such file or directory"), std::string::npos)
      << Row("s-gone")->LastError;
  EXPECT_EQ(Row("s-gone")->Pid, 0);
}

// ---- stopping ----

TEST_F(ModuleTest, StopAndWaitOfTwentyModulesLeaveNothingBehind) {
  // A first thread makes the runtime start its own helpers (ThreadSanitizer has one) before the count.
  std::thread([] {}).join();
  const int fdsBefore = OpenDescriptors();
  const int threadsBefore = Threads();
  std::vector<std::shared_ptr<Module>> many;
  for (int i = 0; i < 20; ++i) {
    const std::string name = fmt::format("m{:02}", i);
    many.push_back(New(name));
    many.back()->SetInfo(registration, Install(name, "1.0", "well"));
  }
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(WaitAnswers(fmt::format("m{:02}", i), "initial", 1));
  EXPECT_EQ(Children().size(), 20u);

  const auto start = std::chrono::steady_clock::now();
  for (auto& m : many) m->Stop();
  for (auto& m : many) m->Wait();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 5s);
  std::cout << "stop and wait of 20 modules: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";

  EXPECT_TRUE(Children().empty());  // no child, no zombie
  EXPECT_TRUE(Eventually([&] { return OpenDescriptors() == fdsBefore; }))
      << OpenDescriptors() << " vs " << fdsBefore;
  EXPECT_TRUE(Eventually([&] { return Threads() == threadsBefore; }))
      << ThreadsText(Threads()) << " vs " << threadsBefore;
  EXPECT_EQ(logs.CountContaining("DEBUG", "shut down normally"), 20);
  EXPECT_EQ(logs.CountContaining("WARNING", "Killed the processes"), 0) << "they left nothing running";
}

// The downloads a server holds back: only where the suite has its HTTP test servers.
#if defined(CORVANTIS_TEST_SERVERS)
TEST_F(ModuleTest, AnUpdateThatIsUnderWayWhenTheModuleStopsStartsNothing) {
  sync::Signal requested, release;
  const std::string archiveDir = tmp.File("served");
  testsupport::TestHttpServer server;  // after what its handler uses, so it is destroyed first
  server.Handle("/alpha.tgz", [&](const httplib::Request&, httplib::Response& res) {
    requested.Raise();
    release.Wait();
    res.set_content(testsupport::ReadFile(archiveDir + "/alpha.tgz"), "application/octet-stream");
  });
  ModuleInfo info = Install("alpha", "1.0", "well");
  fs::create_directories(archiveDir);
  fs::rename(*owner.store.modTgz("alpha", "1.0"), archiveDir + "/alpha.tgz");
  info.Location->Url = server.Url() + "/alpha.tgz";

  auto m = New("alpha");
  m->SetInfo(registration, info);
  ASSERT_TRUE(requested.WaitFor(10s));  // the update task is past its superseded check, downloading
  m->Stop();
  release.Raise();
  m->Wait();
  EXPECT_EQ(Starts("alpha"), 0);
  EXPECT_EQ(m->ChildPid(), 0);
  EXPECT_TRUE(Children().empty());
}

// Stop calls off a download that a server holds open: Wait returns within a moment, and the part of
// the archive that arrived is not kept, so nothing ever unpacks or starts it.
TEST_F(ModuleTest, StopCallsOffADownloadInProgress) {
  ModuleInfo info = Install("alpha", "1.0", "well");
  const std::string archive = testsupport::ReadFile(*owner.store.modTgz("alpha", "1.0"));
  fs::remove_all(fs::path(*owner.store.modTgz("alpha", "1.0")).parent_path());
  testsupport::RawHttpServer holding("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(archive.size()) +
                                         "\r\n\r\n" + archive.substr(0, archive.size() / 2),
                                     /*hold=*/true);
  info.Location->Url = holding.Url() + "/alpha.tgz";

  auto m = New("alpha");
  m->SetInfo(registration, info);
  ASSERT_TRUE(holding.WaitForAnswers(1, 10s));  // half of the archive is on its way
  const auto stop = std::chrono::steady_clock::now();
  m->Stop();
  m->Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 1s);
  EXPECT_FALSE(fs::exists(*owner.store.modTgz("alpha", "1.0")));
  EXPECT_FALSE(fs::exists(*owner.store.modVersionDir("alpha", "1.0")));
  EXPECT_EQ(Starts("alpha"), 0);
  EXPECT_TRUE(Children().empty());
  EXPECT_TRUE(logs.Messages("ERROR").empty());
}
#endif  // CORVANTIS_TEST_SERVERS

// One task per module: its event loop reads the child's output, and a stop starts nothing more.
TEST_F(ModuleTest, EachModuleCostsOneTaskAlsoWhileItStops) {
  std::thread([] {}).join();  // the runtime's own helpers first (see above)
  const int before = ThreadsButSenders();
  ModuleTimings t = Fast();
  t.ForceKillTime = 300ms;  // they ignore the stop: the kill ends it
  std::vector<std::shared_ptr<Module>> five;
  for (int i = 0; i < 5; ++i) {
    const std::string name = fmt::format("t{}", i);
    five.push_back(New(name, t));
    five.back()->SetInfo(registration, Install(name, "1.0", "ignore-eof"));
  }
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(WaitAnswers(fmt::format("t{}", i), "heartbeat", 2));
  // The update tasks have ended once their children run; what stays is one event loop each.
  EXPECT_TRUE(Eventually([&] { return ThreadsButSenders() == before + 5; }))
      << ThreadsText(ThreadsButSenders()) << " vs " << before;
  for (auto& m : five) m->Stop();
  EXPECT_LE(ThreadsButSenders(), before + 5) << "a stop started a task: " << ThreadsText(ThreadsButSenders());
  for (auto& m : five) m->Wait();
  EXPECT_EQ(logs.CountContaining("FATAL", "unresponsive. Forcefully killing"), 5);
  EXPECT_TRUE(Children().empty());
  EXPECT_TRUE(Eventually([&] { return ThreadsButSenders() == before; }))
      << ThreadsText(ThreadsButSenders()) << " vs " << before;
}

// ---- on a clock the test moves: the system's own durations ----

class ModuleClockTest : public ModuleTest {
 protected:
  using Clock = std::shared_ptr<testsupport::FakeClock>;
  // The system's timings on a clock of the test's: one per module, so that each clock's looks are
  // those of one event loop.
  static ModuleTimings OnClock(const Clock& clock) {
    ModuleTimings t;
    t.Clock = clock;
    return t;
  }
  // Moves `clock` by `d` and waits until its event loop has looked at it again since: done with
  // whatever the move made due, up to the first wait that step makes.
  static void Advance(const Clock& clock, std::chrono::nanoseconds d) {
    const uint64_t looks = clock->SystemLooks();
    clock->Advance(d);
    ASSERT_TRUE(clock->AwaitSystemLooks(looks + 2));
  }
};

TEST_F(ModuleClockTest, HeartbeatsFollowTheClockAndASilentChildGoesAtTheFirstTickPastItsGrace) {
  Clock talkyClock = std::make_shared<testsupport::FakeClock>();
  Clock quietClock = std::make_shared<testsupport::FakeClock>();
  auto talking = New("talky", OnClock(talkyClock));
  auto silent = New("quiet", OnClock(quietClock));
  talking->SetInfo(registration, Install("talky", "1.0", "well"));
  silent->SetInfo(registration, Install("quiet", "1.0", "silent"));
  ASSERT_TRUE(WaitAnswers("talky", "initial", 1));
  ASSERT_TRUE(Eventually([&] { return silent->ChildPid() != 0; }));
  // A tick every 5 s of the clock: 60 s after its start the silent child is not yet past its grace
  // (more than 60 s), the tick after is, and it is restarted there; the restart is reported before the
  // loop waits again. The other child answers every tick.
  for (int tick = 1; tick <= 13; ++tick) {
    SCOPED_TRACE(tick);
    Advance(talkyClock, 5s);
    Advance(quietClock, 5s);
    ASSERT_TRUE(WaitAnswers("talky", "heartbeat", tick));
    ASSERT_EQ(Row("quiet")->Restarts, tick < 13 ? 0 : 1);
  }
  EXPECT_TRUE(logs.WaitForContaining("DEBUG", "Starting module quiet ", 2));
  EXPECT_EQ(AnswersOf("talky", "heartbeat").size(), 13u) << "one heartbeat per tick of the clock";
  EXPECT_EQ(Starts("talky"), 1);
  EXPECT_EQ(Row("quiet")->LastError, "no message for 30s: restarted");
}

TEST_F(ModuleClockTest, ALateTickCountsSilenceAfreshAndTheStopKillsAtTheKillTime) {
  Clock clock = std::make_shared<testsupport::FakeClock>();
  auto m = New("stubborn", OnClock(clock));
  m->SetInfo(registration, Install("stubborn", "1.0", "ignore-eof"));
  ASSERT_TRUE(WaitAnswers("stubborn", "initial", 1));
  // The loop stood still for 75 s (a paused agent): the tick is late, and the child's silence over
  // that time is not its own, although it is past its grace.
  Advance(clock, 75s);
  EXPECT_TRUE(
      logs.WaitForContaining("DEBUG", "Event loop ran late; counting the module's silence afresh stubborn"));
  ASSERT_TRUE(WaitAnswers("stubborn", "heartbeat", 1));
  EXPECT_EQ(Starts("stubborn"), 1);

  // The stop: the child ignores the end of its input, and is killed 30 s of the clock later.
  const int pid = m->ChildPid();
  m->Stop();
  Advance(clock, 29s);
  EXPECT_TRUE(Running(pid));
  EXPECT_FALSE(logs.Has("FATAL", "stubborn unresponsive. Forcefully killing"));
  clock->Advance(1s);  // the loop kills and ends: it does not look again
  m->Wait();
  EXPECT_TRUE(logs.Has("FATAL", "stubborn unresponsive. Forcefully killing"));
  EXPECT_TRUE(logs.Has("DEBUG", "State after waiting signal: killed"));
  EXPECT_TRUE(Children().empty());
}

// ---- modules that misbehave ----

TEST_F(ModuleTest, AModuleThatDoesNotReadCostsOneSenderAndReadsEverythingInOrderLater) {
  auto m = New("lazy");
  const ModuleInfo info = Install("lazy", "1.0", "never-read", 5);
  m->SetInfo(registration, info);
  ASSERT_TRUE(Eventually([&] { return m->CurrentVersion() == "1.0"; }));
  ASSERT_TRUE(logs.WaitForContaining(
      "TRACE", "Received message from lazy {Registration:absent Config:absent Settings:{\"alive\":true}", 1));
  // The same version again and again, each with settings big enough to fill the pipe quickly, and
  // heartbeats every 20 ms on top: nothing is read.
  const std::string pad(16 << 10, 'x');
  const int threadsBefore = Threads();
  for (int i = 0; i < 40; ++i) {
    ModuleInfo next = info;
    next.Settings = json{{"seq", i}, {"pad", pad}};
    m->SetInfo(registration, next);
  }
  ASSERT_TRUE(logs.WaitForContaining("DEBUG", "heartbeat for module that is not reading lazy-module"));
  EXPECT_LE(Threads(), threadsBefore + 1) << ThreadsText(Threads());  // at most the one writer task
  EXPECT_TRUE(
      logs.WaitForContaining("DEBUG", "Replacing pending update for module that is not reading lazy-module"));

  ASSERT_TRUE(testsupport::Nudge(m->ChildPid()));  // now it reads
  ASSERT_TRUE(Eventually([&] {
    auto r = AnswersOf("lazy", "registration");
    return !r.empty() && r.back()["settings"]["seq"] == 39;
  }));
  std::vector<int> seqs;
  for (const auto& a : AnswersOf("lazy", "registration")) seqs.push_back(a["settings"]["seq"].get<int>());
  EXPECT_TRUE(std::is_sorted(seqs.begin(), seqs.end()));
  EXPECT_LT(seqs.size(), 40u);  // some were replaced by newer ones while it did not read
  EXPECT_EQ(Starts("lazy"), 1);
}

TEST_F(ModuleTest, BadOutputIsSurvivedAndTheModuleGoesOn) {
  struct Case {
    std::string mode;
    std::string level, logged;
  };
  for (const Case& c :
       {Case{"big-line", "WARNING", "Dropping overlong line from module big-line-module"},
        Case{"garble", "WARNING", "Garbled message in protocol garble-module"}, Case{"flood", "", ""},
        Case{"close-output", "DEBUG", "Unexpected read channel close caused by dead process close-output"}}) {
    SCOPED_TRACE(c.mode);
    logs.Clear();
    auto m = New(c.mode);
    m->SetInfo(registration, Install(c.mode, "1.0", c.mode, 20));
    if (!c.logged.empty()) {
      // As long as the answer below may take: 64 MiB through a pipe take seconds under Wine with other
      // tests running.
      EXPECT_TRUE(logs.WaitForContaining(c.level, c.logged, 1, 60s));
    }
    // Still supervised: it answers again (heartbeats, or the initial message of its next life).
    ASSERT_TRUE(logs.WaitForContaining("TRACE", "Received message from " + c.mode + " ", 3, 60s));
    m->Stop();
    m->Wait();
  }
}

// ---- MultiWaitCmd ----

TEST(MultiWaitCmdTest, EveryWaiterGetsTheOneResult) {
  cmd::MultiWaitCmd child({.Path = BEHAVE_MODULE_PATH, .Args = {"--behave", "exit"}});
  ASSERT_TRUE(child.Start());
  std::vector<std::thread> waiters;
  std::vector<std::string> results(4);
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&, i] {
      auto st = child.MultiWait();
      results[i] = st ? "ok" : st.error().text();
    });
  }
  for (auto& w : waiters) w.join();
  EXPECT_EQ(results, std::vector<std::string>(4, "exit status 1"));
  EXPECT_EQ(child.MultiWait().error().text(), "exit status 1");
  EXPECT_EQ(child.StateString(), "exit status 1");
  EXPECT_FALSE(child.Kill());

  cmd::MultiWaitCmd never({.Path = BEHAVE_MODULE_PATH});
  EXPECT_EQ(never.MultiWait().error().text(), "not started");
  EXPECT_EQ(never.StateString(), "<not started>");

  cmd::MultiWaitCmd missing({.Path = "/nonexistent/program"});
  EXPECT_FALSE(missing.Start());
  EXPECT_EQ(missing.Pid(), 0);
}

}  // namespace
}  // namespace corvantis::tessary::module
