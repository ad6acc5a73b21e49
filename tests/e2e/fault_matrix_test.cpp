// The failures operators of host agents meet again and again, put to the real programs: the agent (and
// for some, the base program in front of it) against a test intake on 127.0.0.1 that misbehaves on
// purpose. Every case checks what the operator sees in the log, that the agent keeps running or comes
// back, that the modules that had nothing to do with the fault keep running, and that the files the
// agent keeps are sound afterwards. The case that needs minutes (an intake away for 5 minutes) is
// tests/faults/long_faults.sh, run by hand.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agent_fixture.h"
#include "common/platform/host.h"
#include "e2e_support.h"
#include "support/temp_dir.h"
#include "tessary/overlord/archive_builder.h"

namespace corvantis {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ReadFile;
using testsupport::WriteFile;

// A gate a fault waits at (for 60 s at most) until the test opens it.
class Gate {
 public:
  void Arrive() {
    std::unique_lock<std::mutex> lock(mu_);
    ++arrived_;
    cv_.notify_all();
    cv_.wait_for(lock, 60s, [&] { return open_; });
  }
  bool WaitArrived(int n) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, 30s, [&] { return arrived_ >= n; });
  }
  void Open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  ~Gate() { Open(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;    // guarded by mu_
  bool open_ = false;  // guarded by mu_
};

class FaultMatrix : public e2e::AgentFixture {
 protected:
  // The agent with one well-behaved module "steady" that every case expects to outlive the fault.
  void StartWithSteady(json more = json::object(), e2e::Env extra = {}) {
    json modules = {{"steady", Offer("steady", "1.0", "well", {{"n", 1}})}};
    modules.update(more);
    SetReply(modules);
    extra.emplace("CORVANTIS_TEST_MODULE_KILL_MS", "300");
    StartAgent(extra);
    ASSERT_TRUE(WaitAnswers("steady", "initial", 1));
    steadyPid = Answers("steady", "initial")[0]["pid"].get<int>();
    ASSERT_TRUE(Logged("Next checkin in"));
  }
  // The agent still runs, so does the first "steady", and the registration file is sound.
  void ExpectSurvived(const std::string& where) {
    EXPECT_TRUE(AgentRuns()) << where;
    EXPECT_FALSE(e2e::Gone(steadyPid)) << where << ": the unrelated module was lost";
    EXPECT_NE(SoundRegistration(), "") << where << ": " << ReadFile(RegistrationPath());
  }
  // SIGTERM ends the agent with status 0 and nothing it started is left running.
  void ExpectCleanStop(const std::vector<int>& children) {
    const auto [status, took] = Terminate();
    EXPECT_EQ(status, 0);
    EXPECT_LT(took, 10s);
    for (int child : children) EXPECT_TRUE(e2e::Eventually([&] { return e2e::Gone(child); }, 5s)) << child;
  }

  // The live processes that run behave_module in `mode` for this test's data directory: the copies of a
  // module, whichever agent started them.
  std::vector<int> ModuleCopies(const std::string& mode) const {
    std::vector<int> copies;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      const int p = std::stoi(name);
      if (e2e::Gone(p)) continue;
      const std::string cmdline = ReadFile(entry.path() / "cmdline");
      if (cmdline.find(std::string("--behave\0", 9) + mode + '\0') != std::string::npos &&
          cmdline.find(std::string("-datadir\0", 9) + dataDir + '\0') != std::string::npos)
        copies.push_back(p);
    }
    return copies;
  }
  // The children of `parent` that have ended and wait to be reaped.
  static int Zombies(int parent) {
    int n = 0;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string text = ReadFile(entry.path() / "stat");
      const size_t close = text.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(text.substr(close + 2));
      char state = 0;
      int ppid = 0;
      rest >> state >> ppid;
      n += ppid == parent && state == 'Z';
    }
    return n;
  }
  // The pids of the processes the agent's state file records for `name`'s module, 0 when none.
  int RecordedPid(const std::string& name) const {
    const json state = json::parse(ReadFile(dataDir + "/agent-state.json"), nullptr, false);
    if (!state.is_object() || !state.contains("modules")) return 0;
    for (const auto& m : state["modules"])
      if (m.value("name", "") == name) return m.value("pid", 0);
    return 0;
  }

  int steadyPid = -1;
};

// ---------------------------------------------------------------------------------------------------
// Intake faults: the agent has a registration; then one check-in meets the fault.

struct IntakeRow {
  const char* name;
  // Puts the fault in place (the fixture and the row's own state are at hand).
  std::function<void(FaultMatrix&)> inject;
  std::string logged;  // what the operator sees
  bool backsOff;       // the next check-in comes after the error back-off, without being asked
  // Refused credentials end the registration: the modules stop until a check-in succeeds again.
  bool stopsModules = false;
  bool stalls = false;  // meets the check-in time limit, cut to a few seconds for the test
};
void PrintTo(const IntakeRow& row, std::ostream* os) { *os << row.name; }

class IntakeFault : public FaultMatrix, public ::testing::WithParamInterface<IntakeRow> {};

TEST_P(IntakeFault, TheAgentLogsKeepsItsRegistrationAndChecksInAgain) {
  const IntakeRow& row = GetParam();
  StartWithSteady(json::object(),
                  row.stalls ? e2e::Env{{"CORVANTIS_TEST_CHECKIN_LIMIT_MS", "2000"}} : e2e::Env{});
  const std::string saved = SoundRegistration();
  ASSERT_NE(saved, "");
  const int before = Checkins();
  const size_t successes = Count("Checkin Successful");

  row.inject(*this);
  WriteConfig("env:two", row.name == std::string("refused connection") ? "http://127.0.0.1:1/intake" : "");
  ASSERT_TRUE(Logged(row.logged, 90s)) << row.logged;
  if (row.stopsModules) {
    ASSERT_TRUE(Logged("Disabling steady because registration expired"));
    EXPECT_TRUE(e2e::Eventually([&] { return e2e::Gone(steadyPid); }, 10s));
    EXPECT_TRUE(AgentRuns());
    EXPECT_NE(SoundRegistration(), "");
  } else {
    ExpectSurvived(row.name);
    EXPECT_EQ(ReadFile(RegistrationPath()), saved) << "a failed check-in leaves the saved registration";
  }

  // The intake is well again: the agent gets through on its own after the back-off, or, after refused
  // credentials, when the operator has put the configuration right.
  SetCheckinFault(nullptr);
  if (row.backsOff) {
    ASSERT_TRUE(Logged("consecutive checkin errors. Sleeping for"));
    if (row.name == std::string("refused connection")) WriteConfig("env:three");
  } else {
    WriteConfig("env:three");
  }
  ASSERT_TRUE(e2e::Eventually([&] { return Count("Checkin Successful") > successes; }, 30s));
  if (row.stopsModules) {
    ASSERT_TRUE(WaitAnswers("steady", "initial", 2));
    steadyPid = Answers("steady", "initial")[1]["pid"].get<int>();
  }
  ExpectSurvived(row.name);
  EXPECT_LE(Checkins(), before + 4) << "no check-in storm";
  ExpectCleanStop({steadyPid});
}

bool Answer(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, "application/json");
  return true;
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, IntakeFault,
    ::testing::Values(IntakeRow{"refused connection", [](FaultMatrix&) {},
                                "Could not complete checkin request", true},
                      IntakeRow{"status 403",
                                [](FaultMatrix& f) {
                                  f.SetCheckinFault([](const httplib::Request&, httplib::Response& res) {
                                    return Answer(res, 403, R"({"error":"forbidden"})");
                                  });
                                },
                                "Your credentials (API Key & Account ID) are not valid.", false, true},
                      IntakeRow{"status 500",
                                [](FaultMatrix& f) {
                                  f.SetCheckinFault([](const httplib::Request&, httplib::Response& res) {
                                    return Answer(res, 500, R"({"error":"boom"})");
                                  });
                                },
                                "Received unexpected status code on checkin", true},
                      IntakeRow{"garbage body",
                                [](FaultMatrix& f) {
                                  f.SetCheckinFault([](const httplib::Request&, httplib::Response& res) {
                                    return Answer(res, 200, "<html>\x01\xff not json {{{");
                                  });
                                },
                                "Bad JSON in checkin response", true},
                      IntakeRow{"stalled headers",
                                [](FaultMatrix& f) {
                                  f.SetCheckinFault([&f](const httplib::Request&, httplib::Response&) {
                                    f.intake.Stall();
                                    return true;
                                  });
                                },
                                "Timeout during checkin. Increasing timeout", true, false, true},
                      IntakeRow{"stalled body",
                                [](FaultMatrix& f) {
                                  f.SetCheckinFault([&f](const httplib::Request&, httplib::Response& res) {
                                    res.set_content_provider(1000, "application/json",
                                                             [&f](size_t, size_t, httplib::DataSink& sink) {
                                                               sink.write("{\"agent\":", 9);
                                                               f.intake.Stall();
                                                               return false;
                                                             });
                                    return true;
                                  });
                                },
                                "Failed to read body text from checkin", true, false, true}),
    [](const ::testing::TestParamInfo<IntakeRow>& info) {
      std::string name;
      for (char c : std::string(info.param.name))
        name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
      return name;
    });

TEST_F(FaultMatrix, AReplyThatDisablesEveryModuleStopsThemAndTheNextBringsThemBack) {
  StartWithSteady();
  SetReply({{"steady", {{"enabled", false}}}});
  WriteConfig("env:two");
  ASSERT_TRUE(Logged("Disabling steady because module disabled"));
  ASSERT_TRUE(e2e::Eventually([&] { return e2e::Gone(steadyPid); }, 10s));
  EXPECT_TRUE(AgentRuns());
  EXPECT_NE(SoundRegistration(), "");
  SetReply({{"steady", Offer("steady", "1.0", "well", {{"n", 2}})}});
  WriteConfig("env:three");
  ASSERT_TRUE(WaitAnswers("steady", "initial", 2));
  ExpectCleanStop({Answers("steady", "initial")[1]["pid"].get<int>()});
}

TEST_F(FaultMatrix, AnExpiredRegistrationStopsTheModulesUntilARenewedOneArrives) {
  StartWithSteady();
  SetReply({{"steady", Offer("steady", "1.0", "well", {{"n", 1}})}},
           {{"expiration", "2001-01-01T00:00:00Z"}});
  WriteConfig("env:two");
  ASSERT_TRUE(Logged("Disabling steady because registration expired"));
  ASSERT_TRUE(e2e::Eventually([&] { return e2e::Gone(steadyPid); }, 10s));
  EXPECT_TRUE(AgentRuns());
  EXPECT_NE(SoundRegistration(), "");
  SetReply({{"steady", Offer("steady", "1.0", "well", {{"n", 1}})}});
  WriteConfig("env:three");
  ASSERT_TRUE(WaitAnswers("steady", "initial", 2));
  ExpectCleanStop({Answers("steady", "initial")[1]["pid"].get<int>()});
}

// ---------------------------------------------------------------------------------------------------
// Download faults: module "m" 1.0 is offered with a fault in its download or in its archive; the
// agent must log it, never run a broken version, and run 1.1 once a sound archive is offered.

struct DownloadRow {
  const char* name;
  // The archive offered as 1.0 (its hash is the one the registration carries); "" for a sound one.
  std::function<std::string()> archive;
  // The fault in front of the archive requests, or nullptr.
  std::function<bool(const httplib::Request&, httplib::Response&)> fault;
  std::string logged;
  // The archive is sound apart from what the store leaves out, so version 1.0 runs.
  bool runs = false;
};
void PrintTo(const DownloadRow& row, std::ostream* os) { *os << row.name; }

class DownloadFault : public FaultMatrix, public ::testing::WithParamInterface<DownloadRow> {};

std::string ArchiveOf(const std::string& manifestOs,
                      const std::vector<std::pair<std::string, std::string>>& extra) {
  tessary::overlord::testing::TarBuilder tar;
  tar.File("manifest.json", R"({"module":"m","version":"1.0","os":")" + manifestOs + R"(","arch":")" +
                                std::string(platform::kArch) + R"(","exe":"run.sh"})");
  tar.File("run.sh", "#!/bin/sh\nexit 0\n");
  for (const auto& [name, content] : extra) tar.File(name, content);
  return tessary::overlord::testing::Gzip(tar.End().Bytes());
}

TEST_P(DownloadFault, NoBrokenVersionRunsAndASoundOneDoes) {
  const DownloadRow& row = GetParam();
  const std::string bad =
      row.archive ? row.archive() : tessary::module::testing::BehaveArchive("m", "1.0", "well", 100);
  SetArchiveFault(row.fault);
  StartWithSteady({{"m", Entry("m-1.0.tgz", bad, "1.0", {{"n", 2}})}});
  ASSERT_TRUE(Logged(row.logged)) << row.logged;
  ExpectSurvived(row.name);
  if (!row.runs) {
    EXPECT_EQ(Log().find("Starting module m "), std::string::npos) << "a broken version was run";
  }
  EXPECT_FALSE(fs::exists(dir.File("escaped"))) << "an entry was written outside the store";
  EXPECT_FALSE(fs::exists(dataDir + "/modules/escaped"));

  SetArchiveFault(nullptr);
  SetReply(
      {{"steady", Offer("steady", "1.0", "well", {{"n", 1}})}, {"m", Offer("m", "1.1", "well", {{"n", 3}})}});
  WriteConfig("env:two");
  ASSERT_TRUE(WaitAnswers("m", "initial", 1));
  EXPECT_NE(Log().find("Starting module m " + dataDir + "/modules/m/1.1/"), std::string::npos);
  if (!row.runs) {
    EXPECT_EQ(Log().find("Starting module m " + dataDir + "/modules/m/1.0/"), std::string::npos);
  }
  ExpectSurvived(row.name);
  ExpectCleanStop({steadyPid, Answers("m", "initial")[0]["pid"].get<int>()});
}

bool OnlyOld(const httplib::Request& req) { return req.path.find("m-1.0.tgz") != std::string::npos; }

INSTANTIATE_TEST_SUITE_P(
    Matrix, DownloadFault,
    ::testing::Values(
        DownloadRow{"not_found", nullptr,
                    [](const httplib::Request& req, httplib::Response& res) {
                      if (!OnlyOld(req)) return false;
                      res.status = 404;
                      return true;
                    },
                    "Failed to get module URL m"},
        DownloadRow{"truncated_body", nullptr,
                    [](const httplib::Request& req, httplib::Response& res) {
                      if (!OnlyOld(req)) return false;
                      res.set_content_provider(4096, "application/octet-stream",
                                               [](size_t, size_t, httplib::DataSink& sink) {
                                                 sink.write("\x1f\x8b\x08\x00", 4);
                                                 return false;
                                               });
                      return true;
                    },
                    "Failed to"},
        DownloadRow{"wrong_md5", nullptr,
                    [](const httplib::Request& req, httplib::Response& res) {
                      if (!OnlyOld(req)) return false;
                      res.set_content(tessary::module::testing::BehaveArchive("m", "1.0", "die", 5),
                                      "application/octet-stream");
                      return true;
                    },
                    "Downloaded module hash doesn't match. m Expected"},
        DownloadRow{"redirect_loop", nullptr,
                    [](const httplib::Request& req, httplib::Response& res) {
                      if (!OnlyOld(req)) return false;
                      res.set_redirect(req.path);
                      return true;
                    },
                    "Failed to get module URL m"},
        DownloadRow{
            "traversal_names",
            [] {
              return ArchiveOf(std::string(platform::kOs), {{"../../../escaped", "x"}, {"../escaped", "x"}});
            },
            nullptr, "Extracted module m", true},
        DownloadRow{"corrupt_gzip",
                    [] {
                      std::string a = tessary::module::testing::BehaveArchive("m", "1.0", "well", 100);
                      for (size_t i = 20; i < a.size() - 8; i += 7) a[i] = static_cast<char>(a[i] ^ 0x5a);
                      return a;
                    },
                    nullptr, "m"},
        DownloadRow{"manifest_for_another_os", [] { return ArchiveOf("windows", {}); }, nullptr,
                    "Wrong OS or Arch in module download m"}),
    [](const ::testing::TestParamInfo<DownloadRow>& info) { return std::string(info.param.name); });

TEST_F(FaultMatrix, AnUpgradeOfARunningModuleKeepsTheOldOneUntilTheNewOneIsReady) {
  StartWithSteady({{"m", Offer("m", "1.0", "well", {{"n", 2}})}});
  ASSERT_TRUE(WaitAnswers("m", "initial", 1));
  const int old = Answers("m", "initial")[0]["pid"].get<int>();
  Gate gate;
  SetArchiveFault([&gate](const httplib::Request& req, httplib::Response&) {
    if (req.path.find("m-1.1.tgz") != std::string::npos) gate.Arrive();
    return false;
  });
  SetReply(
      {{"steady", Offer("steady", "1.0", "well", {{"n", 1}})}, {"m", Offer("m", "1.1", "well", {{"n", 3}})}});
  WriteConfig("env:two");
  ASSERT_TRUE(gate.WaitArrived(1));
  EXPECT_FALSE(e2e::Gone(old)) << "the old version stopped before the new one was ready";
  gate.Open();
  ASSERT_TRUE(WaitAnswers("m", "initial", 2));
  EXPECT_NE(Log().find("Starting module m " + dataDir + "/modules/m/1.1/"), std::string::npos);
  EXPECT_TRUE(e2e::Eventually([&] { return e2e::Gone(old); }, 5s));
  ExpectSurvived("upgrade");
  ExpectCleanStop({steadyPid, Answers("m", "initial")[1]["pid"].get<int>()});
}

// ---------------------------------------------------------------------------------------------------
// Module misbehaviour: module "bad" misbehaves beside "steady".

struct ModuleRow {
  const char* mode;
  long ms;
  std::string logged;  // once the misbehaviour is under way
  size_t times;        // how often `logged` must appear (in the log, or on the agent's standard output)
  bool onOutput = false;
};
void PrintTo(const ModuleRow& row, std::ostream* os) { *os << row.mode; }

class ModuleFault : public FaultMatrix, public ::testing::WithParamInterface<ModuleRow> {};

TEST_P(ModuleFault, TheAgentAndTheOtherModulesCarryOnAndTheStopLeavesNothingRunning) {
  const ModuleRow& row = GetParam();
  StartWithSteady({{"bad", Offer("bad", "1.0", row.mode, {{"n", 2}}, row.ms)}});
  const auto seen = [&] {
    const std::string text = row.onOutput ? ReadFile(dir.File("stdout.txt")) : Log();
    size_t n = 0;
    for (size_t pos = 0; (pos = text.find(row.logged, pos)) != std::string::npos; pos += row.logged.size())
      ++n;
    return n;
  };
  ASSERT_TRUE(e2e::Eventually([&] { return seen() >= row.times; }, 90s)) << row.logged;
  ExpectSurvived(row.mode);
  std::vector<int> children = {steadyPid};
  std::vector<int> escaped;  // out of the module's process group, and so out of the agent's reach
  for (const auto& a : Answers("bad", "initial")) {
    children.push_back(a["pid"].get<int>());
    if (a.contains("grandchild"))
      (row.mode == std::string("escape") ? escaped : children).push_back(a["grandchild"].get<int>());
  }
  // The unrelated module still answers: its configuration update arrives.
  WriteConfig("env:two");
  ASSERT_TRUE(WaitAnswers("steady", "config", 1));
  ExpectCleanStop(children);
  for (int pid : escaped) ::kill(pid, SIGKILL);
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, ModuleFault,
    ::testing::Values(ModuleRow{"die", 20, "Attempting to start process after the sleep... bad", 3},
                      ModuleRow{"exit", 0, "Attempting to start process after the sleep... bad", 3},
                      ModuleRow{"quit", 0, "Attempting to start process after the sleep... bad", 3},
                      ModuleRow{"silent", 0, "Starting module bad ", 1},
                      ModuleRow{"ignore-eof", 0, "Received message from bad", 1},
                      ModuleRow{"never-read", 20, "Received message from bad", 5},
                      ModuleRow{"flood", 100, "flood line 9999\n", 1, true},
                      ModuleRow{"garble", 0, "Received message from bad", 1},
                      ModuleRow{"grandchild", 0, "Attempting to start process after the sleep... bad", 1},
                      ModuleRow{"escape", 0, "bad has ended but its output is still open. Restarting it", 1}),
    [](const ::testing::TestParamInfo<ModuleRow>& info) {
      std::string name = info.param.mode;
      for (char& c : name)
        if (c == '-') c = '_';
      return name;
    });

// ---------------------------------------------------------------------------------------------------
// Storms and stalls: what used to make the agent restart modules or check in over and over.

// A stop while the network stalls: the exchange in flight is called off rather than left to its own time
// limit (a minute and more), so the agent exits within 2 s of SIGTERM, with status 0 and its module gone.
// The intake takes the request and then answers nothing.
struct StallRow {
  const char* name;
  bool download;  // the archive of a new module stalls; else the check-in does
};
void PrintTo(const StallRow& row, std::ostream* os) { *os << row.name; }

class StalledExchange : public FaultMatrix, public ::testing::WithParamInterface<StallRow> {};

TEST_P(StalledExchange, SigtermEndsTheAgentWithinTwoSeconds) {
  const StallRow& row = GetParam();
  StartWithSteady();
  // Shared with the intake's handler, which may still wait in it when the test is done.
  auto gate = std::make_shared<Gate>();
  if (row.download) {
    SetArchiveFault([gate](const httplib::Request& req, httplib::Response&) {
      if (req.path.find("late-1.0.tgz") != std::string::npos) gate->Arrive();
      return false;
    });
    SetReply({{"steady", Offer("steady", "1.0", "well", {{"n", 1}})},
              {"late", Offer("late", "1.0", "well", {{"n", 2}})}});
  } else {
    SetCheckinFault([gate](const httplib::Request&, httplib::Response&) {
      gate->Arrive();
      return true;
    });
  }
  WriteConfig("env:two");
  ASSERT_TRUE(gate->WaitArrived(1));
  const auto [status, took] = Terminate();
  EXPECT_EQ(status, 0);
  EXPECT_LT(took, 2s);
  EXPECT_TRUE(e2e::Eventually([&] { return e2e::Gone(steadyPid); }, 2s));
  gate->Open();
}

INSTANTIATE_TEST_SUITE_P(Matrix, StalledExchange,
                         ::testing::Values(StallRow{"checkin", false}, StallRow{"module_download", true}),
                         [](const ::testing::TestParamInfo<StallRow>& info) {
                           return std::string(info.param.name);
                         });

// "412.5ms", "1.6s" as milliseconds.
double Millis(const std::string& text) {
  if (text.ends_with("ms")) return std::stod(text.substr(0, text.size() - 2));
  if (text.ends_with("µs")) return std::stod(text) / 1000;
  if (text.ends_with("s")) return std::stod(text.substr(0, text.size() - 1)) * 1000;
  ADD_FAILURE() << "not a duration: " << text;
  return 0;
}

// The values after `head` on every log line that contains it, up to the line's end.
std::vector<std::string> After(const std::string& log, const std::string& head) {
  std::vector<std::string> out;
  for (size_t pos = 0; (pos = log.find(head, pos)) != std::string::npos; pos += head.size()) {
    const size_t from = pos + head.size();
    out.push_back(log.substr(from, log.find('\n', from) - from));
  }
  return out;
}

TEST_F(FaultMatrix, AModuleThatDiesRightAfterItSpeaksIsRestartedEverMoreSlowlyWithWarnings) {
  // "quick" answers its first message and dies at once; "talker" answers everything for 1.5 s, longer
  // than the stable period, then dies.
  StartWithSteady({{"quick", Offer("quick", "1.0", "die", {{"n", 2}}, 0)},
                   {"talker", Offer("talker", "1.0", "talk-die", {{"n", 3}}, 1500)}},
                  {{"CORVANTIS_TEST_MODULE_STABLE_MS", "1000"}, {"CORVANTIS_TEST_HEARTBEAT_MS", "100"}});
  const std::string warning = "Module keeps ending soon after its start quick quick restarts in a row ";
  ASSERT_TRUE(e2e::Eventually([&] { return After(Log(), warning).size() >= 3; }, 60s));
  const std::string talkerDeath =
      "Unexpected read channel close caused by dead process talker Restarting process after ";
  ASSERT_TRUE(e2e::Eventually([&] { return After(Log(), talkerDeath).size() >= 3; }, 60s));

  // From the third quick restart in a row: the count and a delay that doubles each time (100 ms base,
  // spread by an eighth either way).
  const std::vector<std::string> warned = After(Log(), warning);
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(warned[i]);
    const std::string head = fmt::format("{} next start after ", i + 3);
    ASSERT_TRUE(warned[i].starts_with(head));
    const double want = 400.0 * (1 << i);
    const double ms = Millis(warned[i].substr(head.size()));
    EXPECT_GE(ms, want * 0.87);
    EXPECT_LE(ms, want * 1.13);
  }
  // The module that talked longer than the stable period is back after the base delay each time.
  for (const std::string& delay : After(Log(), talkerDeath)) EXPECT_LE(Millis(delay), 113) << delay;
  EXPECT_EQ(Count("Module keeps ending soon after its start talker "), 0u);

  ExpectSurvived("restart storm");
  std::vector<int> children = {steadyPid};
  for (const char* name : {"quick", "talker"})
    for (const auto& a : Answers(name, "initial")) children.push_back(a["pid"].get<int>());
  ExpectCleanStop(children);
}

TEST_F(FaultMatrix, TwoHundredConfigurationEditsGiveAHandfulOfCheckinsAndTheLastOneReachesTheIntake) {
  StartWithSteady(json::object(), {{"CORVANTIS_TEST_CONFIG_CHECKIN_GAP_MS", "1000"}});
  // The check-ins from here on, as the intake received them; shared with the server's threads, which
  // may still run the fault after the test body.
  struct Seen {
    std::mutex mu;
    std::vector<std::string> bodies;  // guarded by mu
  };
  const auto seen = std::make_shared<Seen>();
  SetCheckinFault([seen](const httplib::Request& req, httplib::Response&) {
    std::lock_guard<std::mutex> lock(seen->mu);
    seen->bodies.push_back(req.body);
    return false;
  });
  const auto lastReached = [&] {
    std::lock_guard<std::mutex> lock(seen->mu);
    return !seen->bodies.empty() && seen->bodies.back().find("\"env:e199\"") != std::string::npos;
  };
  // 200 edits, as fast as an editor's autosave or a configuration tool in a loop makes them.
  for (int i = 0; i < 200; ++i) {
    WriteConfig(fmt::format("env:e{}", i));
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(e2e::Eventually(lastReached, 30s));
  ASSERT_TRUE(e2e::Eventually(
      [&] {
        const auto config = Answers("steady", "config");
        return !config.empty() && config.back()["kubernetes"] == "e199";
      },
      30s));
  {
    std::lock_guard<std::mutex> lock(seen->mu);
    EXPECT_LE(seen->bodies.size(), 5u);
  }
  SetCheckinFault(nullptr);
  ExpectSurvived("check-in storm");
  ExpectCleanStop({steadyPid});
}

TEST_F(FaultMatrix, AnAgentPausedForLongerThanTheSilenceLimitRestartsNoModule) {
  // Heartbeats every 100 ms, a restart after 1 s of silence; the pause lasts three times that.
  StartWithSteady(json::object(),
                  {{"CORVANTIS_TEST_HEARTBEAT_MS", "100"}, {"CORVANTIS_TEST_MODULE_SILENCE_MS", "1000"}});
  ASSERT_TRUE(WaitAnswers("steady", "heartbeat", 3));
  ASSERT_EQ(kill(pid, SIGSTOP), 0);
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(kill(pid, SIGCONT), 0);
  const size_t beats = Answers("steady", "heartbeat").size();
  ASSERT_TRUE(WaitAnswers("steady", "heartbeat", beats + 10));
  EXPECT_TRUE(Logged("Event loop ran late; counting the module's silence afresh steady late by "));
  EXPECT_EQ(Count("Starting module steady "), 1u);
  ExpectSurvived("paused agent");
  ExpectCleanStop({steadyPid});
}

// ---------------------------------------------------------------------------------------------------
// Configuration faults while the agent runs.

struct ConfigRow {
  const char* name;
  std::function<void(const std::string& path)> spoil;
  std::string logged;
};
void PrintTo(const ConfigRow& row, std::ostream* os) { *os << row.name; }

class ConfigFault : public FaultMatrix, public ::testing::WithParamInterface<ConfigRow> {};

TEST_P(ConfigFault, TheLastGoodConfigurationStaysInForceUntilTheFileIsRight) {
  const ConfigRow& row = GetParam();
  if (row.name == std::string("unreadable") && geteuid() == 0) {
    // Permission bits keep the superuser out only without its right to override them.
    if (!fs::exists("/usr/bin/setpriv"))
      GTEST_SKIP() << "the superuser reads whatever the permission bits say";
    launcher = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"};
  }
  StartWithSteady();
  const int before = Checkins();
  row.spoil(configPath);
  ASSERT_TRUE(Logged(row.logged)) << row.logged;
  ExpectSurvived(row.name);
  EXPECT_TRUE(WaitAnswers("steady", "initial", 1));
  EXPECT_EQ(Answers("steady", "config").size(), 0u) << "a spoilt configuration reached the module";

  fs::remove_all(configPath);
  WriteConfig("env:two");
  ASSERT_TRUE(WaitAnswers("steady", "config", 1));
  EXPECT_EQ(Answers("steady", "config")[0]["kubernetes"], "two");
  ExpectSurvived(row.name);
  EXPECT_LE(Checkins(), before + 3);
  ExpectCleanStop({steadyPid});
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, ConfigFault,
    ::testing::Values(
        ConfigRow{"removed", [](const std::string& p) { fs::remove(p); },
                  "Config file removed " /* the path follows */},
        ConfigRow{"half_written",
                  [](const std::string& p) {
                    const std::string text = ReadFile(p);
                    WriteFile(p, text.substr(0, text.find("apikey") + 10));
                  },
                  "New configuration file has errors in it. Using last known good config (if any)."},
        ConfigRow{"replaced_by_a_directory",
                  [](const std::string& p) {
                    fs::remove(p);
                    fs::create_directory(p);
                  },
                  "fsnotify error watching config file"},
        ConfigRow{"unreadable", [](const std::string& p) { chmod(p.c_str(), 0); },
                  "New configuration file has errors in it. Using last known good config (if any)."},
        ConfigRow{"invalid_value",
                  [](const std::string& p) {
                    std::string text = ReadFile(p);
                    WriteFile(p, "account = not-a-uuid\n" + text.substr(text.find('\n') + 1));
                  },
                  "New configuration file has errors in it. Using last known good config (if any)."}),
    [](const ::testing::TestParamInfo<ConfigRow>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------------
// A full disk: the data directory is a small file system of its own.

class FullDisk : public FaultMatrix {
 protected:
  void SetUp() override {
    FaultMatrix::SetUp();
    if (IsSkipped()) return;
    if (mount("tmpfs", dataDir.c_str(), "tmpfs", 0, "size=1m") != 0)
      GTEST_SKIP() << "a small file system needs the right to mount one";
    mounted = true;
  }
  void TearDown() override {
    FaultMatrix::TearDown();
    if (mounted) umount2(dataDir.c_str(), MNT_DETACH);
  }
  // Fills the file system to the last byte.
  void Fill() {
    const int fd = open((dataDir + "/filler").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    const std::string block(4096, 'x');
    while (write(fd, block.data(), block.size()) > 0) {
    }
    while (write(fd, block.data(), 1) > 0) {
    }
    close(fd);
  }
  bool mounted = false;
};

TEST_F(FullDisk, TheAgentLogsKeepsRunningAndNeverTruncatesItsRegistration) {
  StartWithSteady();
  const std::string saved = SoundRegistration();
  ASSERT_NE(saved, "");
  Fill();
  SetReply({{"steady", Offer("steady", "1.0", "well", {{"n", 1}})}}, {{"agent", "agent-8"}});
  WriteConfig("env:two");
  ASSERT_TRUE(Logged("Failed to save agent registration " + RegistrationPath()));
  ExpectSurvived("full disk");
  EXPECT_EQ(ReadFile(RegistrationPath()), saved);

  // Room again: the next check-in saves the new registration.
  fs::remove(dataDir + "/filler");
  WriteConfig("env:three");
  ASSERT_TRUE(e2e::Eventually([&] { return SoundRegistration().find("agent-8") != std::string::npos; }));
  ExpectSurvived("full disk");
  ExpectCleanStop({steadyPid});
}

// ---------------------------------------------------------------------------------------------------
// Agents killed one after another: nothing a killed agent started outlives the start of the next by
// more than 2 s. "stubborn" outlives the end of its input and ignores the terminate signal.

TEST_F(FaultMatrix, AKilledAgentsModulesEndOnceTheNextAgentStarts) {
  SetReply({{"steady", Offer("steady", "1.0", "well", {{"n", 1}})},
            {"stubborn", Offer("stubborn", "1.0", "ignore-eof", {{"n", 2}})}});
  const e2e::Env env = {{"CORVANTIS_TEST_MODULE_KILL_MS", "300"}};
  StartAgent(env);
  constexpr size_t kKills = 4;
  for (size_t i = 0; i < kKills; ++i) {
    ASSERT_TRUE(WaitAnswers("steady", "initial", i + 1));
    ASSERT_TRUE(WaitAnswers("stubborn", "initial", i + 1));
    const int stubborn = Answers("stubborn", "initial")[i]["pid"].get<int>();
    // What the next agent knows of its predecessor is what the state file says.
    ASSERT_TRUE(e2e::Eventually([&] { return RecordedPid("stubborn") == stubborn; }));
    kill(pid, SIGKILL);
    e2e::WaitExit(pid);
    StartAgent(env);
    EXPECT_TRUE(e2e::Eventually([&] { return e2e::Gone(stubborn); }, 2s)) << "after kill " << i;
  }
  ASSERT_TRUE(WaitAnswers("steady", "initial", kKills + 1));
  ASSERT_TRUE(WaitAnswers("stubborn", "initial", kKills + 1));
  EXPECT_EQ(ModuleCopies("well").size(), 1u);
  EXPECT_EQ(ModuleCopies("ignore-eof").size(), 1u);
  EXPECT_EQ(Count("Killed processes a previous agent left stubborn"), kKills);
  EXPECT_EQ(Zombies(pid), 0);
  ExpectCleanStop({});
}

// ---------------------------------------------------------------------------------------------------
// With the base program in front: copies of corvantis-base and corvantis-config side by side, as
// installed, sharing one log file.

class WithBase : public FaultMatrix {
 protected:
  void SetUp() override {
    FaultMatrix::SetUp();
    if (IsSkipped()) return;
    fs::create_directories(dir.File("bin"));
    fs::copy_file(CORVANTIS_BASE_EXE, dir.File("bin/corvantis-base"));
    fs::copy_file(CORVANTIS_CONFIG_EXE, dir.File("bin/corvantis-config"));
  }
  void TearDown() override {
    const int agent = AgentPid();
    if (basePid > 0) {
      kill(basePid, SIGKILL);
      e2e::WaitExit(basePid);
    }
    if (agent > 0 && !e2e::Eventually([&] { return e2e::Gone(agent); }, 10s)) kill(agent, SIGKILL);
    FaultMatrix::TearDown();
  }
  void StartBase(e2e::Env extra = {}) {
    extra.insert({{"AWS_EC2_METADATA_DISABLED", "true"}, {"CORVANTIS_TEST_MODULE_KILL_MS", "300"}});
    basePid = e2e::Spawn(dir.File("bin/corvantis-base"),
                         {"-log", logPath, "-verbose", "6", "-datadir", dataDir, "-config", configPath},
                         extra, dir.File("base-out.txt"), dir.File("base-err.txt"));
    ASSERT_GT(basePid, 0);
  }
  // The agent the base program runs now, or -1.
  int AgentPid() const {
    if (basePid <= 0) return -1;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(basePid) + "/task")) {
      std::ifstream children(task.path() / "children");
      int child = -1;
      if (children >> child) return child;
    }
    return -1;
  }
  // Kills the agent with SIGKILL once `reached` holds; the agent that was killed.
  int KillAgentWhen(const std::function<bool()>& reached) {
    EXPECT_TRUE(e2e::Eventually(reached, 30s));
    const int agent = AgentPid();
    EXPECT_GT(agent, 0);
    if (agent > 0) kill(agent, SIGKILL);
    return agent;
  }
  // The base program started another agent, and module "steady" answers again.
  void ExpectBack(int killed, size_t steadyStarts) {
    ASSERT_TRUE(e2e::Eventually([&] { return AgentPid() > 0 && AgentPid() != killed; }, 30s));
    ASSERT_TRUE(WaitAnswers("steady", "initial", steadyStarts));
    EXPECT_NE(SoundRegistration(), "");
    EXPECT_EQ(kill(basePid, 0), 0) << "the base program ended";
  }

  pid_t basePid = -1;
};

TEST_F(WithBase, AnAgentKilledMidDownloadIsStartedAgainAndFetchesTheModuleAfresh) {
  Gate gate;
  SetArchiveFault([&gate](const httplib::Request& req, httplib::Response&) {
    if (req.path.find("m-1.0.tgz") != std::string::npos) gate.Arrive();
    return false;
  });
  SetReply(
      {{"steady", Offer("steady", "1.0", "well", {{"n", 1}})}, {"m", Offer("m", "1.0", "well", {{"n", 2}})}});
  StartBase();
  ASSERT_TRUE(gate.WaitArrived(1));
  const int killed = KillAgentWhen([] { return true; });
  gate.Open();
  ExpectBack(killed, 1);
  ASSERT_TRUE(WaitAnswers("m", "initial", 1));
  json location;
  {
    std::lock_guard<std::mutex> lock(mu);
    location = reply["modules"]["m"]["location"];
  }
  EXPECT_EQ(*tessary::overlord::fileMd5(dataDir + "/modules/m/1.0/module.tgz"), location["hash"]);
}

TEST_F(WithBase, AnAgentKilledMidUnpackRedoesTheUnpackAndNeverRunsAHalfVersion) {
  // Thousands of entries, each logged as it is written, keep the unpacking going long enough to be seen.
  tessary::overlord::testing::TarBuilder tar;
  tar.File("manifest.json", R"({"module":"m","version":"1.0","os":")" + std::string(platform::kOs) +
                                R"(","arch":")" + std::string(platform::kArch) + R"(","exe":"run.sh"})");
  constexpr int kFiles = 4000;
  for (int i = 0; i < kFiles; ++i) tar.File("data/f" + std::to_string(i), std::string(64, 'd'));
  // The executable comes last: a half-unpacked version has none to run.
  tar.File("run.sh",
           "#!/bin/sh\nexec '" + std::string(BEHAVE_MODULE_PATH) + "' --behave well --ms 100 \"$@\"\n");
  const std::string archive = tessary::overlord::testing::Gzip(tar.End().Bytes());
  SetReply({{"steady", Offer("steady", "1.0", "well", {{"n", 1}})},
            {"m", Entry("m-1.0.tgz", archive, "1.0", {{"n", 2}})}});
  StartBase();
  const int killed = KillAgentWhen([&] { return Log().find("Extracting data/f1000 ") != std::string::npos; });
  const bool midUnpack = Log().find("Extracted module m") == std::string::npos;
  ExpectBack(killed, 2);
  ASSERT_TRUE(WaitAnswers("m", "initial", 1));
  EXPECT_TRUE(midUnpack) << "the kill came after the unpacking ended: the case proves less than it says";
  EXPECT_EQ(Count("Starting module m "), 1u) << "a half-unpacked version was started";
  size_t files = 0;
  for (const auto& entry : fs::directory_iterator(dataDir + "/modules/m/1.0/extracted/data"))
    files += entry.is_regular_file();
  EXPECT_EQ(files, static_cast<size_t>(kFiles));
}

TEST_F(WithBase, AnAgentKilledAsItSavesTheRegistrationLeavesTheOldOrTheNewOne) {
  SetReply({{"steady", Offer("steady", "1.0", "well", {{"n", 1}})}});
  StartBase();
  ASSERT_TRUE(WaitAnswers("steady", "initial", 1));
  const std::string old = SoundRegistration();
  ASSERT_NE(old, "");
  SetReply({{"steady", Offer("steady", "1.0", "well", {{"n", 1}})}}, {{"agent", "agent-8"}});
  WriteConfig("env:two");
  // The save follows the "Checkin Successful" line of the second check-in at once.
  const int killed = KillAgentWhen([&] { return Count("Checkin Successful") >= 2; });
  const std::string after = SoundRegistration();
  EXPECT_TRUE(after == old || after.find("\"agent-8\"") != std::string::npos) << after;
  ExpectBack(killed, 2);
}

TEST_F(WithBase, AnAgentKilledAsItHandsOverAnUpgradeComesBackAsTheOldOrTheNewAgent) {
  SetReply({{"steady", Offer("steady", "1.0", "well", {{"n", 1}})}});
  StartBase();
  ASSERT_TRUE(WaitAnswers("steady", "initial", 1));
  // The new agent is this agent under another version number in the store.
  const std::string manifest = R"({"module":"corvantis-config","version":"9.9.9","os":")" +
                               std::string(platform::kOs) + R"(","arch":")" + std::string(platform::kArch) +
                               R"(","exe":"bin/agent"})";
  const std::string agentArchive = tessary::overlord::testing::Gzip(
      tessary::overlord::testing::TarBuilder()
          .File("manifest.json", manifest)
          .File("bin/agent", "#!/bin/sh\nexec '" + dir.File("bin/corvantis-config") + "' \"$@\"\n")
          .End()
          .Bytes());
  json offer = Entry("agent-9.9.9.tgz", agentArchive, "9.9.9", nullptr)["location"];
  SetReply({{"steady", Offer("steady", "1.0", "well", {{"n", 1}})}}, {{"configModule", offer}});
  WriteConfig("env:two");
  const int killed =
      KillAgentWhen([&] { return Log().find("Requesting application upgrade") != std::string::npos; });
  // Whichever agent starts next is offered its own version, so it stays.
  SetReply({{"steady", Offer("steady", "1.0", "well", {{"n", 1}})}});
  ExpectBack(killed, 2);
  const std::string handOff = ReadFile(dataDir + "/exe-location");
  EXPECT_TRUE(handOff.empty() || handOff == dataDir + "/modules/corvantis-config/9.9.9/corvantis-config")
      << handOff;
}

TEST_F(WithBase, TheBaseKilledWithSigkillLeavesNothingRunning) {
  SetReply({{"steady", Offer("steady", "1.0", "well", {{"n", 1}})},
            {"stubborn", Offer("stubborn", "1.0", "ignore-eof", {{"n", 2}})}});
  StartBase();
  ASSERT_TRUE(WaitAnswers("steady", "initial", 1));
  ASSERT_TRUE(WaitAnswers("stubborn", "initial", 1));
  const int agent = AgentPid();
  ASSERT_GT(agent, 0);
  kill(basePid, SIGKILL);
  EXPECT_EQ(e2e::WaitExit(basePid), -1);
  basePid = -1;
  for (int child : {agent, Answers("steady", "initial")[0]["pid"].get<int>(),
                    Answers("stubborn", "initial")[0]["pid"].get<int>()}) {
    EXPECT_TRUE(e2e::Eventually([&] { return e2e::Gone(child); }, 10s)) << child;
  }
  EXPECT_TRUE(Logged("Received signal terminated"));
  EXPECT_TRUE(Logged("steady shut down normally"));
  EXPECT_TRUE(Logged("stubborn unresponsive. Forcefully killing"));
}

// While the base program runs, nothing an agent started outlives the agent by more than a second; when
// the base program dies with it, the next agent ends what they left. Either way exactly one copy of each
// module runs afterwards, and nobody leaves an ended child unreaped.
TEST_F(WithBase, NothingAKilledAgentStartedOutlivesIt) {
  SetReply({{"steady", Offer("steady", "1.0", "well", {{"n", 1}})},
            {"stubborn", Offer("stubborn", "1.0", "ignore-eof", {{"n", 2}})}});
  const struct {
    const char* name;
    bool withTheBase;  // the base program is killed too, and started again
    std::chrono::milliseconds limit;
  } kills[] = {{"the agent", false, 1s},
               {"the agent again", false, 1s},
               {"the base program and the agent together", true, 2s},
               {"the agent after that", false, 1s}};
  StartBase();
  size_t starts = 0;
  for (const auto& k : kills) {
    SCOPED_TRACE(k.name);
    ++starts;
    ASSERT_TRUE(WaitAnswers("steady", "initial", starts));
    ASSERT_TRUE(WaitAnswers("stubborn", "initial", starts));
    const int stubborn = Answers("stubborn", "initial")[starts - 1]["pid"].get<int>();
    ASSERT_TRUE(e2e::Eventually([&] { return RecordedPid("stubborn") == stubborn; }));
    const int agent = AgentPid();
    ASSERT_GT(agent, 0);
    if (k.withTheBase) {
      kill(basePid, SIGKILL);
      kill(agent, SIGKILL);
      e2e::WaitExit(basePid);
      // The next agent could not take the data directory while this one still held it.
      ASSERT_TRUE(e2e::Eventually([&] { return e2e::Gone(agent); }, 5s));
      StartBase();
    } else {
      kill(agent, SIGKILL);
    }
    EXPECT_TRUE(e2e::Eventually([&] { return e2e::Gone(stubborn); }, k.limit));
  }
  ASSERT_TRUE(WaitAnswers("steady", "initial", starts + 1));
  ASSERT_TRUE(WaitAnswers("stubborn", "initial", starts + 1));
  EXPECT_EQ(ModuleCopies("well").size(), 1u);
  EXPECT_EQ(ModuleCopies("ignore-eof").size(), 1u);
  EXPECT_TRUE(e2e::Eventually([&] { return Zombies(basePid) == 0 && Zombies(AgentPid()) == 0; }, 2s));
  EXPECT_TRUE(Logged("Killed processes the agent left running"));
}

// Waits, without pausing, until one of the tasks of process `p`, which runs the program `exe`, runs: a
// thread that has named itself, other than the forwarder of the signal routing (which exists from the
// routing on). That is also the first moment either program may have started a child. False when `p`
// ends (or 10 s pass) before.
bool ATaskRuns(int p, const std::string& exe) {
  const std::string proc = "/proc/" + std::to_string(p);
  const std::string own = fs::path(exe).filename().string().substr(0, 15) + "\n";
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && !e2e::Gone(p)) {
    if (ReadFile(proc + "/comm") != own) continue;  // not yet past the exec
    std::error_code ec;
    for (fs::directory_iterator it(proc + "/task", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
      const std::string name = ReadFile(it->path() / "comm");
      if (!name.empty() && name != own && name != "signal-forward\n") return true;
    }
  }
  return false;
}

// The processes that run `exe` with this test's data directory.
std::vector<int> Running(const std::string& exe, const std::string& dataDir) {
  std::vector<int> found;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int p = std::stoi(name);
    const std::string cmdline = ReadFile(entry.path() / "cmdline");
    if (!e2e::Gone(p) && cmdline.starts_with(exe + '\0') &&
        cmdline.find(std::string("-datadir\0", 9) + dataDir + '\0') != std::string::npos)
      found.push_back(p);
  }
  return found;
}

// A terminate signal in the first moments of a start: both programs route their shutdown signals before
// any task or child of theirs exists, so a SIGTERM from the moment the first task runs stops the program
// cleanly (status 0, nothing it started left), never the default way. The window this closes was a few
// milliseconds wide, between the start of the signal task and its routing; each program is started and
// stopped that way again and again so that such a window would be met.
TEST_F(WithBase, ATerminateSignalJustAfterEitherProgramStartsStopsItCleanly) {
  SetReply({{"steady", Offer("steady", "1.0", "well", {{"n", 1}})}});
  constexpr int kStarts = 15;
  const std::string agentExe = dir.File("bin/corvantis-config");
  for (const bool base : {true, false}) {
    SCOPED_TRACE(base ? "the base program" : "the agent alone");
    for (int i = 0; i < kStarts; ++i) {
      SCOPED_TRACE(i);
      int program = -1;
      if (base) {
        StartBase();
        program = basePid;
      } else {
        pid = e2e::Spawn(
            agentExe, {"-log", logPath, "-verbose", "6", "-datadir", dataDir, "-config", configPath},
            {{"AWS_EC2_METADATA_DISABLED", "true"}}, dir.File("stdout.txt"), dir.File("stderr.txt"));
        program = pid;
      }
      ASSERT_GT(program, 0);
      ASSERT_TRUE(ATaskRuns(program, base ? "corvantis-base" : agentExe)) << e2e::WaitExit(program, 1s);
      kill(program, SIGTERM);
      const int status = e2e::WaitExit(program, 20s);
      if (base) basePid = -1;
      pid = -1;
      ASSERT_EQ(status, 0) << "-1: ended by the signal";
      EXPECT_TRUE(e2e::Eventually([&] { return Running(agentExe, dataDir).empty(); }, 5s));
      EXPECT_TRUE(e2e::Eventually([&] { return ModuleCopies("well").empty(); }, 5s));
    }
  }
}

TEST_F(WithBase, AnUpgradeToAnAgentThatExitsAtOnceIsRetriedWithBackOffUntilTheOperatorRemovesIt) {
  const std::string starts = dir.File("starts");
  const std::string broken = dataDir + "/modules/corvantis-config/9.9.9/corvantis-config";
  fs::create_directories(fs::path(broken).parent_path());
  WriteFile(broken, "#!/bin/sh\ndate +%s%N >> '" + starts + "'\nexit 1\n");
  fs::permissions(broken, fs::perms::owner_all);
  WriteFile(dataDir + "/exe-location", broken);
  SetReply({{"steady", Offer("steady", "1.0", "well", {{"n", 1}})}});
  StartBase();
  const auto startTimes = [&] {
    std::vector<long long> t;
    std::ifstream in(starts);
    for (long long ns; in >> ns;) t.push_back(ns);
    return t;
  };
  ASSERT_TRUE(e2e::Eventually([&] { return startTimes().size() >= 3; }, 30s));
  const auto t = startTimes();
  EXPECT_GE(t[1] - t[0], 500'000'000) << "restarted without a back-off";
  EXPECT_GT(t[2] - t[1], t[1] - t[0]) << "the back-off does not grow";
  EXPECT_TRUE(Logged("Error waiting command exit status 1"));
  EXPECT_EQ(kill(basePid, 0), 0);
  // The operator's way back: remove the hand-off file; the base program starts its own agent again.
  fs::remove(dataDir + "/exe-location");
  ASSERT_TRUE(WaitAnswers("steady", "initial", 1));
  EXPECT_NE(SoundRegistration(), "");
}

// ---------------------------------------------------------------------------------------------------
// Broken upgrades: the intake offers an agent that fails on this host. The base program rolls back to
// the agent that ran before, the modules run again, and the version is not fetched again.

struct UpgradeRow {
  const char* name;
  // The offered agent program; "{starts}" is replaced by a file for its start times, "{upgrade}" by an
  // agent build that reports "2.2.0.upgrade" as its version.
  std::string program;
  std::string version;
  std::string reason;            // of the rollback
  bool killBase = false;         // the base program is killed during the watch and started again
  bool thenGoodUpgrade = false;  // afterwards a sound agent is offered, taken, and stays
};
void PrintTo(const UpgradeRow& row, std::ostream* os) { *os << row.name; }

class BrokenUpgrade : public WithBase, public ::testing::WithParamInterface<UpgradeRow> {
 protected:
  // The reply with "steady" and the offer of `version`, whose archive holds `program` as the agent.
  void OfferAgent(const std::string& version, const std::string& program) {
    const std::string manifest = R"({"module":"corvantis-config","version":")" + version + R"(","os":")" +
                                 std::string(platform::kOs) + R"(","arch":")" + std::string(platform::kArch) +
                                 R"(","exe":"bin/agent"})";
    const std::string archive = tessary::overlord::testing::Gzip(tessary::overlord::testing::TarBuilder()
                                                                     .File("manifest.json", manifest)
                                                                     .File("bin/agent", program)
                                                                     .End()
                                                                     .Bytes());
    json offer = Entry("agent-" + version + ".tgz", archive, version, nullptr)["location"];
    SetReply({{"steady", Offer("steady", "1.0", "well", {{"n", 1}})}},
             {{"configModule", offer}, {"checkinIn", 1}});
  }
  int Downloads(const std::string& version) {
    std::lock_guard<std::mutex> lock(mu);
    return downloads[version];
  }
  // Module "steady" answered its first message after the log's first `offset` bytes.
  bool SteadyStartedAfter(size_t offset) const {
    const std::string log = Log();
    const std::string head = "Received message from steady {";
    for (size_t at = log.find(head, offset); at != std::string::npos; at = log.find(head, at + 1)) {
      if (log.substr(at, log.find('\n', at) - at).find(R"("got":"initial")") != std::string::npos)
        return true;
    }
    return false;
  }
  static long long NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }

  std::map<std::string, int> downloads;  // guarded by mu: archive requests per offered agent version
};

TEST_P(BrokenUpgrade, TheBaseRollsBackAndTheVersionIsNotTakenAgain) {
  const UpgradeRow& row = GetParam();
  const std::string starts = dir.File("starts");
  std::string program = row.program;
  for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
           {"{starts}", starts}, {"{upgrade}", UPGRADE_AGENT_PATH}}) {
    for (size_t at; (at = program.find(key)) != std::string::npos;) program.replace(at, key.size(), value);
  }
  SetArchiveFault([this](const httplib::Request& req, httplib::Response&) {
    const std::string file = req.path.substr(req.path.rfind('/') + 1);
    if (file.starts_with("agent-")) {
      std::lock_guard<std::mutex> lock(mu);
      ++downloads[file.substr(6, file.size() - 6 - 4)];
    }
    return false;
  });
  SetReply({{"steady", Offer("steady", "1.0", "well", {{"n", 1}})}}, {{"checkinIn", 1}});
  const e2e::Env timings = {{"CORVANTIS_TEST_MIN_CHECKIN_MS", "500"},
                            {"CORVANTIS_TEST_UPGRADE_GRACE_MS", "4000"},
                            {"CORVANTIS_TEST_WATCH_POLL_MS", "100"}};
  StartBase(timings);
  ASSERT_TRUE(WaitAnswers("steady", "initial", 1));
  ASSERT_TRUE(Logged("Checkin Successful"));

  OfferAgent(row.version, program);
  const std::string exe = dataDir + "/modules/corvantis-config/" + row.version + "/corvantis-config";
  ASSERT_TRUE(Logged("Starting process " + exe + " with args"));
  if (row.killBase) {
    ASSERT_TRUE(e2e::Eventually([&] { return fs::exists(dataDir + "/upgrade-watch.json"); }));
    // Killed once the new agent runs as itself (its state file names it), so it has asked to be ended
    // with its parent.
    int agent = -1;
    ASSERT_TRUE(e2e::Eventually([&] {
      agent = AgentPid();
      const json state = json::parse(ReadFile(dataDir + "/agent-state.json"), nullptr, false);
      return agent > 0 && state.is_object() && state.value("pid", 0) == agent;
    }));
    kill(basePid, SIGKILL);
    EXPECT_EQ(e2e::WaitExit(basePid), -1);
    basePid = -1;
    if (agent > 0) {
      EXPECT_TRUE(e2e::Eventually([&] { return e2e::Gone(agent); }, 10s));
    }
    ASSERT_TRUE(fs::exists(dataDir + "/upgrade-watch.json")) << "the watch is on disk";
    StartBase(timings);
  }
  const std::string rollback =
      "Rolling back agent upgrade " + exe + " version " + row.version + ": " + row.reason;
  ASSERT_TRUE(Logged(rollback, 60s)) << rollback;
  const size_t rolledBackAt = Log().find(rollback);
  ASSERT_TRUE(e2e::Eventually([&] { return SteadyStartedAfter(rolledBackAt); }, 30s))
      << "the modules run again";
  const long long modulesBack = NowNs();
  if (fs::exists(starts)) {
    std::ifstream in(starts);
    long long first = 0;
    in >> first;
    const auto took = std::chrono::nanoseconds(modulesBack - first);
    std::cout << "[ measured ] " << row.name
              << ": from the broken agent's first start to modules running again "
              << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    RecordProperty("modules_back_ms",
                   std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
    EXPECT_LT(took, 12s) << "the rollback takes longer than the back-off of three failures";
  }
  EXPECT_EQ(ReadFile(dataDir + "/rejected-versions"), row.version + "\n");
  EXPECT_FALSE(fs::exists(dataDir + "/exe-location")) << "the default agent runs again";
  EXPECT_TRUE(fs::exists(dataDir + "/exe-location.rejected"));
  EXPECT_FALSE(fs::exists(dataDir + "/upgrade-watch.json"));

  // Three further check-ins still offer the version: it is neither fetched nor handed over again.
  const int fetched = Downloads(row.version);
  const int checkinsNow = Checkins();
  ASSERT_TRUE(e2e::Eventually([&] { return Checkins() >= checkinsNow + 3; }, 30s));
  EXPECT_EQ(Downloads(row.version), fetched);
  EXPECT_TRUE(Logged("Not upgrading to rejected agent version " + row.version));
  EXPECT_EQ(Count("Requesting application upgrade"), 1u);
  EXPECT_EQ(kill(basePid, 0), 0) << "the base program ended";
  EXPECT_NE(SoundRegistration(), "");

  if (!row.thenGoodUpgrade) return;
  // A sound agent offered later is taken, passes its watch and stays; the list is left as it was.
  OfferAgent("2.2.0.upgrade", "#!/bin/sh\nexec '" + std::string(UPGRADE_AGENT_PATH) + "' \"$@\"\n");
  const std::string good = dataDir + "/modules/corvantis-config/2.2.0.upgrade/corvantis-config";
  ASSERT_TRUE(Logged("Starting process " + good + " with args"));
  ASSERT_TRUE(Logged("Upgraded agent passed its watch " + good, 30s));
  const size_t passedAt = Log().find("Upgraded agent passed its watch");
  const int checkinsThen = Checkins();
  ASSERT_TRUE(e2e::Eventually([&] { return Checkins() >= checkinsThen + 3; }, 30s));
  EXPECT_EQ(Log().find("Rolling back agent upgrade " + good), std::string::npos);
  EXPECT_EQ(Log().find("Starting process", passedAt), std::string::npos) << "the upgraded agent did not stay";
  EXPECT_EQ(ReadFile(dataDir + "/exe-location"), good);
  EXPECT_EQ(ReadFile(dataDir + "/rejected-versions"), row.version + "\n");
  EXPECT_EQ(Count("Requesting application upgrade"), 2u);
}

INSTANTIATE_TEST_SUITE_P(
    Matrix, BrokenUpgrade,
    ::testing::Values(
        UpgradeRow{"exits_at_once", "#!/bin/sh\ndate +%s%N >> '{starts}'\nexit 1\n", "9.9.9",
                   "exit status 1, 3 failures in a row", false, true},
        UpgradeRow{"never_checks_in",
                   "#!/bin/sh\nCORVANTIS_INTAKE=http://127.0.0.1:1/intake exec '{upgrade}' \"$@\"\n",
                   "2.2.0.upgrade", "no successful check-in within 4s of its first start"},
        UpgradeRow{"base_killed_during_the_watch",
                   "#!/bin/sh\nCORVANTIS_INTAKE=http://127.0.0.1:1/intake exec '{upgrade}' \"$@\"\n",
                   "2.2.0.upgrade", "no successful check-in within 4s of its first start", true}),
    [](const ::testing::TestParamInfo<UpgradeRow>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvantis
