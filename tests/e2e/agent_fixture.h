// The real corvantis-config as an operator runs it, against a test intake on 127.0.0.1 that answers
// check-ins from a script and serves module archives built here from the behave_module test program.
// What the modules receive is read from the agent's own log (the modules answer every message with a
// description of it, which the agent logs at trace level).
//
// A test may put a fault in front of the check-in or of the archives (SetCheckinFault,
// SetArchiveFault): the fault sees each request first and, when it returns true, has answered it. Faults
// run on the test server's threads, outside the fixture's lock.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "common/build/build.h"
#include "e2e_support.h"
#include "module_fixture.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "tessary/overlord/store.h"

namespace corvantis::e2e {

inline const std::string kRunningVersion = "2.2.0." + std::string(build::Build);

// True when process `pid` has ended (a zombie waiting for its reaper counts as ended).
inline bool Gone(int pid) {
  if (kill(pid, 0) != 0) return true;
  // Read through the stream buffer, which turns the error of a process reaped while its file is read
  // into an empty text rather than an exception.
  const std::string text = testsupport::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  return close == std::string::npos || text.substr(close + 2, 1) == "Z";
}

class AgentFixture : public ::testing::Test {
 public:  // the rows of table-driven tests drive it from outside
  using Fault = std::function<bool(const httplib::Request&, httplib::Response&)>;

  void SetUp() override {
    if (!HostNameResolvesLocally())
      GTEST_SKIP() << "the host name lookup at check-in would leave the machine";
    std::filesystem::create_directories(dataDir);
    intake.Handle("/intake/accounts/.*/agents/checkin",
                  [this](const httplib::Request& req, httplib::Response& res) {
                    Fault fault;
                    {
                      std::lock_guard<std::mutex> lock(mu);
                      ++checkins;
                      fault = checkinFault;
                    }
                    if (fault && fault(req, res)) return;
                    std::lock_guard<std::mutex> lock(mu);
                    res.set_header("Vexa-Auth", "tok-1");
                    res.set_content(reply.dump(), "application/json");
                  });
    intake.Handle("/archives/(.+)", [this](const httplib::Request& req, httplib::Response& res) {
      Fault fault;
      {
        std::lock_guard<std::mutex> lock(mu);
        fault = archiveFault;
      }
      if (fault && fault(req, res)) return;
      std::lock_guard<std::mutex> lock(mu);
      auto it = archives.find(req.matches[1]);
      if (it == archives.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "application/octet-stream");
    });
    SetReply(nlohmann::json::object());
    WriteConfig("env:one");
  }
  void TearDown() override {
    if (pid > 0) {
      kill(pid, SIGKILL);
      WaitExit(pid);
    }
    if (HasFailure())
      std::cerr << Log().substr(0, 12000) << "\n...\n"
                << Log().substr(Log().size() > 12000 ? Log().size() - 12000 : 0) << "\n";
  }

  // The configuration file; every call with other tags is a change the agent notices. `intakeUrl`
  // replaces the test intake's.
  void WriteConfig(const std::string& tags, const std::string& intakeUrl = "") {
    testsupport::WriteFile(configPath,
                           "account = 0123abcd-4567-89ef-0123-456789abcdef\n"
                           "apikey = k3y-for-tests-0123456789xyz\n"
                           "intake = " +
                               (intakeUrl.empty() ? intake.Url() + "/intake" : intakeUrl) +
                               "\n"
                               "tags = " +
                               tags +
                               "\n"
                               "docker = false\nkubernetes = " +
                               tags.substr(tags.find(':') + 1) +
                               "\ncanary = false\nprojects =\nhttp_proxy =\nhttps_proxy =\n");
  }

  // A module entry whose archive the intake serves: behave_module in `mode`.
  nlohmann::json Offer(const std::string& name, const std::string& version, const std::string& mode,
                       nlohmann::json settings, long ms = 100) {
    const std::string tgz = tessary::module::testing::BehaveArchive(name, version, mode, ms);
    return Entry(name + "-" + version + ".tgz", tgz, version, std::move(settings));
  }
  // A module entry for the archive `bytes`, served as `file`, whose hash is that of `bytes`.
  nlohmann::json Entry(const std::string& file, const std::string& bytes, const std::string& version,
                       nlohmann::json settings) {
    const std::string path = dir.File(file);
    testsupport::WriteFile(path, bytes);
    {
      std::lock_guard<std::mutex> lock(mu);
      archives[file] = bytes;
    }
    nlohmann::json entry = {{"enabled", true},
                            {"location",
                             {{"url", intake.Url() + "/archives/" + file},
                              {"hash", *tessary::overlord::fileMd5(path)},
                              {"version", version}}}};
    if (!settings.is_null()) entry["settings"] = std::move(settings);
    return entry;
  }
  void SetReply(nlohmann::json modules, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json r = {{"agent", "agent-7"},
                        {"checkinIn", 300},
                        {"expiration", "2099-01-02T03:04:05Z"},
                        {"configModule", {{"version", kRunningVersion}}},
                        {"modules", std::move(modules)}};
    r.update(extra);
    std::lock_guard<std::mutex> lock(mu);
    reply = std::move(r);
  }
  void SetCheckinFault(Fault fault) {
    std::lock_guard<std::mutex> lock(mu);
    checkinFault = std::move(fault);
  }
  void SetArchiveFault(Fault fault) {
    std::lock_guard<std::mutex> lock(mu);
    archiveFault = std::move(fault);
  }
  int Checkins() {
    std::lock_guard<std::mutex> lock(mu);
    return checkins;
  }

  // A program (and its arguments) that StartAgent runs the agent through, which then runs in its place;
  // none by default.
  std::vector<std::string> launcher;

  void StartAgent(const Env& extra = {}) {
    Env env = {{"AWS_EC2_METADATA_DISABLED", "true"}};
    env.insert(extra.begin(), extra.end());
    std::vector<std::string> args = {"-log",     logPath, "-verbose", "6",
                                     "-datadir", dataDir, "-config",  configPath};
    std::string exe = CORVANTIS_CONFIG_EXE;
    if (!launcher.empty()) {
      args.insert(args.begin(), exe);
      args.insert(args.begin(), launcher.begin() + 1, launcher.end());
      exe = launcher.front();
    }
    pid = Spawn(exe, args, env, dir.File("stdout.txt"), dir.File("stderr.txt"));
    ASSERT_GT(pid, 0);
  }
  // True while the agent started last runs (it is reaped here once it has ended).
  bool AgentRuns() {
    if (pid <= 0) return false;
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == 0) return true;
    pid = -1;
    return false;
  }
  // Sends SIGTERM and returns the exit status and how long the agent took to exit.
  std::pair<int, std::chrono::milliseconds> Terminate() {
    const auto start = std::chrono::steady_clock::now();
    kill(pid, SIGTERM);
    const int status = WaitExit(pid);
    pid = -1;
    return {status,
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)};
  }

  std::string Log() const { return testsupport::ReadFile(logPath); }
  bool Logged(const std::string& part, std::chrono::milliseconds limit = std::chrono::seconds(30)) const {
    return Eventually([&] { return Log().find(part) != std::string::npos; }, limit);
  }
  // How often `part` occurs in the log.
  size_t Count(const std::string& part) const {
    const std::string log = Log();
    size_t n = 0;
    for (size_t pos = 0; (pos = log.find(part, pos)) != std::string::npos; pos += part.size()) ++n;
    return n;
  }
  // The descriptions of what module `name` received, in order.
  std::vector<nlohmann::json> Answers(const std::string& name, const std::string& got) const {
    std::vector<nlohmann::json> out;
    const std::string log = Log();
    const std::string head = "Received message from " + name + " {";
    for (size_t pos = 0; (pos = log.find(head, pos)) != std::string::npos; pos += head.size()) {
      const size_t from = log.find("Settings:", pos), to = log.find(" Heartbeat:", pos);
      if (from == std::string::npos || to == std::string::npos) break;
      nlohmann::json a = nlohmann::json::parse(log.substr(from + 9, to - from - 9), nullptr, false);
      if (a.is_object() && a.value("got", "") == got) out.push_back(std::move(a));
    }
    return out;
  }
  bool WaitAnswers(const std::string& name, const std::string& got, size_t n) const {
    return Eventually([&] { return Answers(name, got).size() >= n; }, std::chrono::seconds(30));
  }

  std::string RegistrationPath() const { return dataDir + "/agent-registration.json"; }
  // The registration file's text when it is a JSON object naming an agent; "" otherwise.
  std::string SoundRegistration() const {
    const std::string text = testsupport::ReadFile(RegistrationPath());
    const nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
    return j.is_object() && j.contains("agent") ? text : "";
  }

  testsupport::TempDir dir;
  const std::string dataDir = dir.File("data");
  const std::string configPath = dir.File("agent.ini");
  const std::string logPath = dir.File("agent.log");
  std::mutex mu;
  nlohmann::json reply;                         // guarded by mu
  int checkins = 0;                             // guarded by mu
  std::map<std::string, std::string> archives;  // guarded by mu
  Fault checkinFault, archiveFault;             // guarded by mu
  pid_t pid = -1;
  // Last, so it is destroyed first: its handlers use the members above until its threads are joined.
  testsupport::TestHttpServer intake;
};

}  // namespace corvantis::e2e
