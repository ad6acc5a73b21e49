// The agent program driven as a user drives it: real processes, real files, exit statuses and the
// exact text on standard output.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "common/build/build.h"
#include "common/platform/files.h"
#include "common/platform/host.h"
#include "e2e_support.h"
#if defined(CORVANTIS_TEST_SERVERS)
#include "support/http_server.h"
#endif
#include "support/temp_dir.h"

namespace corvantis {
namespace {

using e2e::Env;
using testsupport::Native;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

struct Result {
  int status = -1;  // exit status, or -1 when the program did not exit normally
  std::string out;
  std::string err;
};

// Runs the agent with `args` and this process's environment less the variables the agent reads, plus
// `env`. Standard output and error go to files in `dir`.
Result RunAgent(const TempDir& dir, const std::vector<std::string>& args, const Env& env = {}) {
  const std::string outPath = dir.File("stdout.txt"), errPath = dir.File("stderr.txt");
  Result r;
  r.status = e2e::WaitExit(e2e::Spawn(CORVANTIS_CONFIG_EXE, args, env, outPath, errPath));
  r.out = ReadFile(outPath);
  r.err = ReadFile(errPath);
  return r;
}

const std::string kGood =
    "account = 0123abcd-4567-89ef-0123-456789abcdef\n"
    "apikey = k3y-for-tests-0123456789xyz\n"
    "intake = http://127.0.0.1:8080/intake\n"
    "tags = env:test\n"
    "docker = false\nkubernetes =\ncanary = false\nprojects =\n";

class AgentStartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // As the configuration is meant to be installed: only its owner may read the API key.
    WriteFile(dir_.File("good.ini"), kGood + "http_proxy =\nhttps_proxy =\n");
    std::filesystem::permissions(dir_.File("good.ini"), std::filesystem::perms(0600));
    WriteFile(dir_.File("exposed.ini"), kGood);
    std::filesystem::permissions(dir_.File("exposed.ini"), std::filesystem::perms(0644));
    WriteFile(dir_.File("bad.ini"), "[agent]\n" + kGood);
  }
  std::string Path(const std::string& name) const { return dir_.File(name); }
  TempDir dir_;
};

TEST_F(AgentStartTest, VersionIsPrintedBeforeAnythingElseIsLookedAt) {
  const std::string version = "Corvantis Agent config version 2.2.0." + std::string(build::Build) + "\n";
  ASSERT_EQ(build::Build.size(), 40u);
  const std::vector<std::vector<std::string>> cases = {
      {"-version"},
      {"--version", "-log", Path("no/such/dir/agent.log"), "-config", Path("missing.ini")},
      {"-log=" + Path("no/such/dir/agent.log"), "-config", Path("bad.ini"), "-check-config", "-version"},
  };
  for (const auto& args : cases) {
    Result r = RunAgent(dir_, args);
    EXPECT_EQ(r.status, 0) << args[0];
    EXPECT_EQ(r.out, version) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
}

TEST_F(AgentStartTest, ExitStatuses) {
  const std::string logFailure =
      "Failed to setup logging. Probably something to do with the log file specified.\n"
      "Check your permissions and the log file path.\n"
      "Error = open " +
      Path("no/such/dir/agent.log") + ": no such file or directory\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  std::vector<Case> cases = {
      {"configuration check passes silently", {"-config", Path("good.ini"), "-check-config"}, 0, ""},
      {"configuration check wins over the connection check",
       {"-check-connection", "-config", Path("good.ini"), "-check-config"},
       0,
       ""},
      {"configuration check fails",
       {"-log", Path("agent.log"), "-config", Path("bad.ini"), "-check-config"},
       11,
       "Could not load configuration: Bad format for configuration key (account): missing from env and "
       "config\n"},
      {"missing configuration file",
       {"-log", "discard", "-config", Path("missing.ini")},
       11,
       "Could not load configuration: open " + Path("missing.ini") + ": no such file or directory\n"},
      {"unopenable log before the configuration is read",
       {"-log", Path("no/such/dir/agent.log"), "-config", Path("missing.ini")},
       10,
       logFailure},
      {"refused log destination",
       {"-log", "syslog", "-config", Path("good.ini"), "-check-config"},
       10,
       "Failed to setup logging. Probably something to do with the log file specified.\n"
       "Check your permissions and the log file path.\n"
       "Error = Syslog is not supported on this system\n"},
  };
#if !defined(_WIN32)
  // Windows keeps no permission bits: who may read the file is its access list's to say.
  cases.push_back(
      {"configuration check says when other users may read the API key",
       {"-log", "discard", "-config", Path("exposed.ini"), "-check-config"},
       0,
       "Configuration file " + Path("exposed.ini") + " is readable by other users and holds the API key\n"});
#endif
  for (const auto& c : cases) {
    Result r = RunAgent(dir_, c.args);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
  }
}

TEST_F(AgentStartTest, CommandLineErrorExitsWithTwo) {
  Result r = RunAgent(dir_, {"-nosuch", "-config", Path("good.ini")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("flag provided but not defined: -nosuch"), std::string::npos) << r.err;
}

TEST_F(AgentStartTest, LoadFailureIsLoggedAtFatal) {
  Result r = RunAgent(dir_, {"-config", Path("bad.ini")});
  EXPECT_EQ(r.status, 11);
  const std::string message =
      "Could not load configuration: Bad format for configuration key (account): missing from env and config";
  // The plain line first, then the same as a FATAL log line on standard output.
  ASSERT_TRUE(r.out.starts_with(message + "\n")) << r.out;
  EXPECT_NE(r.out.find("=> config [FATAL]: "), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with(": " + message + "\n")) << r.out;
}

TEST_F(AgentStartTest, EnvironmentOverridesReachTheProgram) {
  Result r = RunAgent(dir_, {"-log", "discard", "-config", Path("good.ini"), "-check-config"},
                      {{"CORVANTIS_ACCOUNT", "bad"}});
  EXPECT_EQ(r.status, 11);
  EXPECT_EQ(r.out,
            "Could not load configuration: Bad format for configuration key (CORVANTIS_ACCOUNT): formatted "
            "incorrectly\n");
}

TEST_F(AgentStartTest, ProxiesInEffectAreReportedWithPasswordsMasked) {
  const struct {
    const char* name;
    Env inherited;
    std::string configured;  // proxy lines of the configuration file
    std::vector<std::string> info;
  } cases[] = {
      {"none", {}, "", {"Not using HTTP_PROXY", "Not using HTTPS_PROXY"}},
      {"inherited stays",
       {{"HTTP_PROXY", "http://user:s3cret@127.0.0.1:3128"}},
       "",
       {"Using HTTP_PROXY http://user:********@127.0.0.1:3128", "Not using HTTPS_PROXY"}},
      {"configured replaces inherited",
       {{"HTTP_PROXY", "http://127.0.0.1:1"}, {"HTTPS_PROXY", "http://user:s3cret@127.0.0.1:2"}},
       "http_proxy = http://127.0.0.1:3128\nhttps_proxy = http://agent:s3cret@127.0.0.1:3129\n",
       {"Using HTTP_PROXY http://127.0.0.1:3128", "Using HTTPS_PROXY http://agent:********@127.0.0.1:3129"}},
      {"malformed passwords",
       {{"HTTP_PROXY", "http://user:s3cret/x@127.0.0.1:3128"}},
       "https_proxy = http://agent:s3cret?x/y@127.0.0.1:3129\n",
       {"Using HTTP_PROXY http://********@127.0.0.1:3128",
        "Using HTTPS_PROXY http://********@127.0.0.1:3129"}},
      {"empty configured proxy leaves the inherited one",
       {{"HTTPS_PROXY", "http://127.0.0.1:2"}},
       "http_proxy =\nhttps_proxy =\n",
       {"Not using HTTP_PROXY", "Using HTTPS_PROXY http://127.0.0.1:2"}},
  };
  // The data directory is taken by this test, so the agent stops right after reporting its proxies,
  // before it would check in anywhere.
  const std::string dataDir = Path("data");
  std::filesystem::create_directories(dataDir);
  auto held = platform::LockExclusive(dataDir + "/agent.lock", 0644);
  ASSERT_TRUE(held);
  for (const auto& c : cases) {
    WriteFile(Path("proxy.ini"), kGood + c.configured);
    std::remove(Path("agent.log").c_str());
    Result r = RunAgent(dir_, {"-log", Path("agent.log"), "-config", Path("proxy.ini"), "-datadir", dataDir},
                        c.inherited);
    EXPECT_EQ(r.status, 14) << c.name;
    EXPECT_EQ(r.out, "Cannot take the data directory " + dataDir + ": " + dataDir + Native("/agent.lock") +
                         " is locked by another process\n")
        << c.name;
    std::string log = ReadFile(Path("agent.log"));
    std::vector<std::string> info;
    for (size_t pos = 0, end; (end = log.find('\n', pos)) != std::string::npos; pos = end + 1) {
      std::string line = log.substr(pos, end - pos);
      if (!line.starts_with("=> config [INFO]: ") || line.find("_PROXY") == std::string::npos) continue;
      info.push_back(line.substr(line.find(": ", line.find("main.cpp:")) + 2));
    }
    EXPECT_EQ(info, c.info) << c.name << "\n" << log;
    EXPECT_EQ(log.find("s3cret"), std::string::npos) << c.name;
  }
}

// The connection check talks to an intake: only where the suite has its HTTP test servers.
#if defined(CORVANTIS_TEST_SERVERS)
using testsupport::TestHttpServer;

// The good configuration with another intake URL.
std::string WithIntake(const std::string& url) {
  std::string text = kGood + "http_proxy =\nhttps_proxy =\n";
  const std::string old = "http://127.0.0.1:8080/intake";
  return text.replace(text.find(old), old.size(), url);
}

TEST_F(AgentStartTest, ConnectionCheckIsOneCheckIn) {
  if (!e2e::HostNameResolvesLocally()) GTEST_SKIP() << "the host name lookup would leave the machine";
  TestHttpServer intake;
  std::atomic<int> status{200};
  intake.Handle("/intake/accounts/.*/agents/checkin", [&](const httplib::Request&, httplib::Response& res) {
    res.status = status.load();
    res.set_header("Vexa-Auth", "tok-1");
    res.set_content(R"({"agent":"agent-7","checkinIn":300,"expiration":"2099-01-02T03:04:05Z"})",
                    "application/json");
  });
  const struct {
    const char* name;
    int status;       // the intake's answer
    bool closedPort;  // no intake at all
    int exit;
    const char* fileAfter;  // "" when no file is expected
  } cases[] = {
      {"accepted", 200, false, 0, "agent-7"},
      {"refused credentials", 403, false, 12, ""},
      {"nothing listening", 200, true, 12, ""},
  };
  const Env env = {{"AWS_EC2_METADATA_DISABLED", "true"}};
  for (const auto& c : cases) {
    TempDir data;
    status = c.status;
    const std::string url = (c.closedPort ? "http://127.0.0.1:1" : intake.Url()) + "/intake";
    WriteFile(Path("intake.ini"), WithIntake(url));
    const size_t before = intake.Requests().size();
    Result r = RunAgent(dir_,
                        {"-log", Path("agent.log"), "-datadir", data.str(), "-config", Path("intake.ini"),
                         "-check-connection"},
                        env);
    EXPECT_EQ(r.status, c.exit) << c.name << "\n" << ReadFile(Path("agent.log"));
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(intake.Requests().size() - before, c.closedPort ? 0u : 1u) << c.name;
    const std::string file = ReadFile(data.File("agent-registration.json"));
    if (*c.fileAfter == '\0') {
      EXPECT_EQ(file, "") << c.name;
    } else {
      EXPECT_NE(file.find(c.fileAfter), std::string::npos) << c.name << ": " << file;
    }
  }
  // The first check-in of an installation is anonymous; a registration file already there is replaced.
  ASSERT_FALSE(intake.Requests().empty());
  const auto first = intake.Requests().front();
  EXPECT_EQ(first.method, "PUT");
  EXPECT_EQ(first.target, "/intake/accounts/0123abcd-4567-89ef-0123-456789abcdef/agents/checkin");
  EXPECT_FALSE(first.Has("Vexa-Auth"));
  EXPECT_NE(first.body.find(R"("agent":null)"), std::string::npos) << first.body;

  TempDir data;
  WriteFile(data.File("agent-registration.json"), "not a registration");
  status = 200;
  WriteFile(Path("intake.ini"), WithIntake(intake.Url() + "/intake"));
  Result r = RunAgent(
      dir_, {"-log", "discard", "-datadir", data.str(), "-config", Path("intake.ini"), "-check-connection"},
      env);
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(ReadFile(data.File("agent-registration.json")).find(R"("agent":"agent-7")"), std::string::npos);
}

TEST_F(AgentStartTest, ConnectionCheckGoesThroughTheConfiguredProxy) {
  if (!e2e::HostNameResolvesLocally()) GTEST_SKIP() << "the host name lookup would leave the machine";
  TestHttpServer proxy;
  proxy.Handle(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"agent":"via-proxy"})", "application/json");
  });
  // An intake name no resolver answers: only the proxy exported from the configuration can reach it.
#if defined(_WIN32)
  // Under Wine a name that the hosts file does not list is asked of the machine's name servers, even
  // one under .invalid. This machine's own name is listed (the test runs only then), and nothing listens
  // at its port 1: only the proxy can answer for it.
  const std::string intakeHost = *platform::HostName() + ":1";
#else
  const std::string intakeHost = "intake.invalid";
#endif
  std::string text = WithIntake("http://" + intakeHost + "/intake");
  text.replace(text.find("http_proxy =\n"), 13, "http_proxy = " + proxy.Url() + "\n");
  WriteFile(Path("proxied.ini"), text);
  TempDir data;
  Result r = RunAgent(dir_,
                      {"-log", Path("agent.log"), "-datadir", data.str(), "-config", Path("proxied.ini"),
                       "-check-connection"},
                      {{"AWS_EC2_METADATA_DISABLED", "true"}});
  EXPECT_EQ(r.status, 0) << ReadFile(Path("agent.log"));
  auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target,
            "http://" + intakeHost + "/intake/accounts/0123abcd-4567-89ef-0123-456789abcdef/agents/checkin");
  EXPECT_NE(ReadFile(data.File("agent-registration.json")).find(R"("agent":"via-proxy")"), std::string::npos);
}
#endif  // CORVANTIS_TEST_SERVERS

}  // namespace
}  // namespace corvantis
