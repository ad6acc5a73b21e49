#include "tessary/registrar/checkin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/platform/descriptors.h"
#include "common/platform/host.h"
#include "common/platform/process.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tessary/versions/versions.h"

namespace corvantis::tessary::registrar {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::RawHttpServer;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TestHttpServer;
using testsupport::WriteFile;

constexpr char kKey[] = "key-0123456789-secret";
constexpr char kToken[] = "tok-abcdef-secret";
constexpr char kAuthFailedLine[] =
    "Your credentials (API Key & Account ID) are not valid. If you have closed your account, please stop, "
    "disable, and uninstall the agent.";

datetime::Time At(std::string_view text) { return *datetime::Parse(text); }

// A check-in reply whose module settings nest `depth` arrays deep.
std::string DeepSettingsReply(int depth) {
  return R"({"modules":{"m":{"enabled":true,"settings":)" + std::string(depth, '[') +
         std::string(depth, ']') + "}}}";
}

// An intake on 127.0.0.1 whose reply the test sets, and a check-in client pointed at it. The EC2 lookup
// is switched off and no proxy is configured, so nothing leaves the machine.
class CheckinTest : public ::testing::Test {
 protected:
  CheckinTest() {
    config_.Account = "acc-1";
    config_.Key = kKey;
    config_.Intake = intake_.Url();
    config_.Tags = {{"env", "prod"}, {"role", "db"}};
    config_.OrderedTagKeys = {"role", "env"};
    config_.Projects = {"p1"};
    intake_.Handle("/accounts/.*/agents/checkin", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu_);
      fileAtRequest_.push_back(std::filesystem::exists(dir_.File("agent-registration.json")));
      if (stall_) {
        lock.unlock();
        intake_.Stall();
        return;
      }
      res.status = status_;
      if (!token_.empty()) res.set_header("Vexa-Auth", token_);
      res.set_content(reply_, "application/json");
    });
  }

  void Reply(int status, std::string body, std::string token = kToken) {
    std::lock_guard lock(mu_);
    status_ = status;
    reply_ = std::move(body);
    token_ = std::move(token);
  }

  std::unique_ptr<CheckinClient> Client(std::string intake = "") {
    if (!intake.empty()) config_.Intake = intake;
    return std::make_unique<CheckinClient>(CheckinOptions{
        .config = [this] { return config_; },
        .agentReg = dir_.File("agent-registration.json"),
        .timeTrack = &tracker_,
        .notifyListeners =
            [this](std::shared_ptr<const Registration> r) {
              std::lock_guard lock(mu_);
              notified_.push_back(std::move(r));
            },
        .facts = {.hostname = [] { return std::string("host.example"); },
                  .getAwsData =
                      [](const sync::Signal* cancel) { return ProcessAwsMetadata().getAwsData(cancel); },
                  .getK8sData = k8s_,
                  .systemId = [] { return std::string("sys-1"); }}});
  }

  std::string File() const { return ReadFile(dir_.File("agent-registration.json")); }

  // The Kubernetes facts; none unless a test sets them.
  std::function<std::optional<K8sData>(const conf::Config&, const sync::Signal*)> k8s_{};

  ScopedEnv noEc2_{"AWS_EC2_METADATA_DISABLED", "true"};
  ScopedEnv noProxy1_{"HTTP_PROXY", nullptr};
  ScopedEnv noProxy2_{"http_proxy", nullptr};
  TempDir dir_;
  LogCapture logs_;
  conf::Config config_;
  timeout::Tracker tracker_{100, 5, 3.0f, 2s, 4s};
  std::mutex mu_;
  int status_ = 200;                                           // guarded by mu_
  std::string reply_ = R"({"agent":"a1"})";                    // guarded by mu_
  std::string token_ = kToken;                                 // guarded by mu_
  bool stall_ = false;                                         // guarded by mu_
  std::vector<bool> fileAtRequest_;                            // guarded by mu_
  std::vector<std::shared_ptr<const Registration>> notified_;  // guarded by mu_
  TestHttpServer intake_;  // last: stopped before the state its handler uses goes away
};

TEST_F(CheckinTest, FirstCheckinIsAnonymousAndTheNextCarriesAgentAndToken) {
  auto client = Client();
  ASSERT_TRUE(client->checkin());
  ASSERT_TRUE(client->checkin());

  auto reqs = intake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/accounts/acc-1/agents/checkin");
  const std::string data = fmt::format(
      R"("data":{{"tags":["role:db","env:prod"],"version":"{}","os":"{}","arch":"{}","aws":null,"k8s":null,)"
      R"("projects":["p1"]}}}})",
      versions::VersionAndBuild(), platform::kOs, platform::kArch);
  EXPECT_EQ(reqs[0].body,
            fmt::format(R"({{"apiKey":"{}","agent":null,"hostname":"host.example","systemId":"sys-1",{})",
                        kKey, data));
  EXPECT_FALSE(reqs[0].Has("Vexa-Auth"));
  EXPECT_EQ(reqs[1].body,
            fmt::format(R"({{"apiKey":"{}","agent":"a1","hostname":"host.example","systemId":"sys-1",{})",
                        kKey, data));
  EXPECT_EQ(reqs[1].Header("Vexa-Auth"), kToken);
  EXPECT_NE(reqs[0].remotePort, reqs[1].remotePort);  // a new connection each time
  EXPECT_EQ(logs_.Count("INFO", "Performing agent checkin"), 2);
  EXPECT_EQ(logs_.Count("INFO", "Checkin Successful"), 2);
  EXPECT_TRUE(
      logs_.Has("TRACE", "Sending request for checkin " + intake_.Url() + "/accounts/acc-1/agents/checkin"));
  EXPECT_TRUE(logs_.Contains("TRACE", "Body for checkin request {\"apiKey\":\"********\""));
  EXPECT_TRUE(logs_.Has("TRACE", "Checkin response body: {\"agent\":\"a1\"}"));
  EXPECT_EQ(tracker_.Size(), 2);
  std::lock_guard lock(mu_);
  ASSERT_EQ(notified_.size(), 2u);
  EXPECT_EQ(notified_[1], client->PersistentRegistration);
  EXPECT_EQ(client->PersistentRegistration->Auth, kToken);
}

TEST_F(CheckinTest, KubernetesFactsOfTheConfiguredClusterAreSent) {
  config_.Kubernetes = "prod-east";
  k8s_ = [](const conf::Config& config, const sync::Signal*) -> std::optional<K8sData> {
    if (config.Kubernetes.empty()) return std::nullopt;
    return K8sData{.Cluster = config.Kubernetes, .NodeUid = "node-uid-1"};
  };
  ASSERT_TRUE(Client()->checkin());
  auto reqs = intake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(
      reqs[0].body.find(R"("aws":null,"k8s":{"cluster":"prod-east","nodeUid":"node-uid-1"},"projects")"),
      std::string::npos)
      << reqs[0].body;
}

TEST_F(CheckinTest, ProxyFromTheEnvironmentCarriesTheCheckinButNeverToLoopback) {
  TestHttpServer proxy;
  proxy.Handle(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Vexa-Auth", "via-proxy");
    res.set_content(R"({"agent":"proxied"})", "application/json");
  });
  ScopedEnv viaProxy("HTTP_PROXY", proxy.Url().c_str());
  ScopedEnv noExceptions1("NO_PROXY", nullptr);
  ScopedEnv noExceptions2("no_proxy", nullptr);

  // A name that no resolver answers: only the proxy can carry the request, and it gets the whole URL.
  ASSERT_TRUE(Client("http://intake.invalid")->checkin());
  auto viaProxyReqs = proxy.Requests();
  ASSERT_EQ(viaProxyReqs.size(), 1u);
  EXPECT_EQ(viaProxyReqs[0].method, "PUT");
  EXPECT_EQ(viaProxyReqs[0].target, "http://intake.invalid/accounts/acc-1/agents/checkin");
  EXPECT_EQ(viaProxyReqs[0].Header("Host"), "intake.invalid");
  EXPECT_TRUE(intake_.Requests().empty());

  // The loopback intake is reached directly.
  ASSERT_TRUE(Client(intake_.Url())->checkin());
  EXPECT_EQ(proxy.Requests().size(), 1u);
  EXPECT_EQ(intake_.Requests().size(), 1u);
}

TEST_F(CheckinTest, HeadersOnTheWireAndAnEmptyTokenIsSentBack) {
  const std::string body = R"({"agent":"a1","checkinIn":60,"tags":[]})";
  RawHttpServer raw(
      fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
                  body.size(), body));
  config_.Tags.clear();
  config_.OrderedTagKeys.clear();
  auto client = Client(raw.Url());
  ASSERT_TRUE(client->checkin());
  EXPECT_EQ(client->PersistentRegistration->Auth, "");
  ASSERT_TRUE(client->checkin());

  auto heads = raw.Heads();
  ASSERT_EQ(heads.size(), 2u);
  const std::string common = fmt::format(
      "Accept: application/json, text/json\r\nConnection: close\r\nContent-Type: application/json\r\n"
      "User-Agent: Corvantis/{}\r\n",
      versions::VersionAndBuild());
  EXPECT_TRUE(heads[0].starts_with("PUT /accounts/acc-1/agents/checkin HTTP/1.1\r\n")) << heads[0];
  EXPECT_NE(heads[0].find(common), std::string::npos) << heads[0];
  EXPECT_EQ(heads[0].find("Vexa-Auth"), std::string::npos) << heads[0];
  // An empty field value: nothing but optional blanks between the colon and the line end.
  const size_t auth = heads[1].find(common + "Vexa-Auth:");
  ASSERT_NE(auth, std::string::npos) << heads[1];
  const size_t value = auth + common.size() + std::string_view("Vexa-Auth:").size();
  EXPECT_EQ(heads[1].substr(value, heads[1].find("\r\n", value) - value).find_first_not_of(' '),
            std::string::npos)
      << heads[1];
  EXPECT_NE(raw.Bodies().at(0).find(R"("data":{"tags":[],)"), std::string::npos);
}

TEST_F(CheckinTest, FileIsCompactSortedAndReadsBackAsTheHeldRegistration) {
  Reply(200, R"({"agent":"a1","unknown":[1],"checkinIn":120,"expiration":"2030-01-02T03:04:05.5+01:00",)"
             R"("configModule":{"url":"http://x/c.tgz","hash":"AB","version":"2.3.0"},)"
             R"("modules":{"zeta":{"enabled":true,"location":{"url":"u","hash":"h","version":"1"},)"
             R"("settings":{"y":[1,"two",null],"x":true}},"alpha":null},"account":{"disabled":true}})");
  auto client = Client();
  ASSERT_TRUE(client->checkin());

  const std::string expected =
      R"({"agent":"a1","configModule":{"url":"http://x/c.tgz","hash":"AB","version":"2.3.0"},)"
      R"("modules":{"alpha":null,"zeta":{"enabled":true,"location":{"url":"u","hash":"h","version":"1"},)"
      R"("settings":{"x":true,"y":[1,"two",null]}}},"checkinIn":120,"expiration":"2030-01-02T02:04:05.5Z",)"
      R"("account":{"disabled":true},"*auth*":"tok-abcdef-secret","*system*":"sys-1","*account*":"acc-1"})";
  EXPECT_EQ(File(), expected);
  auto info = std::filesystem::status(dir_.File("agent-registration.json"));
  EXPECT_EQ(info.permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_read |
                                                                  std::filesystem::perms::owner_write |
                                                                  std::filesystem::perms::group_read);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("agent-registration.json.tmp")));

  auto back = DecodeRegistration(File());
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, *client->PersistentRegistration);
  EXPECT_FALSE(back->IsExpired(At("2030-01-02T02:04:05.5Z")));
  EXPECT_TRUE(back->IsExpired(At("2030-01-02T02:04:05.500000001Z")));
}

TEST_F(CheckinTest, ReplyWithoutExpirationIsExpiredAtOnceAndKeepsNoAccount) {
  auto client = Client();
  ASSERT_TRUE(client->checkin());
  EXPECT_TRUE(client->PersistentRegistration->IsExpired());
  EXPECT_FALSE(client->PersistentRegistration->Account.has_value());
  EXPECT_EQ(File(), R"({"agent":"a1","configModule":null,"modules":null,"checkinIn":0,)"
                    R"("expiration":"0001-01-01T00:00:00Z","account":null,"*auth*":"tok-abcdef-secret",)"
                    R"("*system*":"sys-1","*account*":"acc-1"})");
  auto back = DecodeRegistration(File());
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->IsExpired());
}

TEST_F(CheckinTest, MergeKeepsOldModulesForNullEntriesAndTheOldAccount) {
  auto client = Client();
  Reply(200,
        R"({"agent":"a1","account":{"disabled":true},"modules":{"a":{"enabled":true,"settings":{"k":1}},)"
        R"("b":{"enabled":true},"c":null}})");
  ASSERT_TRUE(client->checkin());
  const ModuleInfo oldA = *client->PersistentRegistration->Modules->at("a");

  Reply(200, R"({"agent":"a1","modules":{"a":null,"c":null,"d":null}})");
  ASSERT_TRUE(client->checkin());
  const auto& reg = *client->PersistentRegistration;
  ASSERT_TRUE(reg.Account.has_value());
  EXPECT_TRUE(reg.Account->Disabled);
  ASSERT_TRUE(reg.Modules.has_value());
  EXPECT_EQ(reg.Modules->size(), 3u);  // "b" is not brought back
  EXPECT_EQ(reg.Modules->at("a"), oldA);
  EXPECT_FALSE(reg.Modules->at("c").has_value());
  EXPECT_FALSE(reg.Modules->at("d").has_value());
  EXPECT_EQ(
      logs_.Messages("INFO"),
      (std::vector<std::string>{"Performing agent checkin", "Checkin Successful", "Performing agent checkin",
                                "Checkin Successful",
                                "Nil settings detected in new registration. Using old registration for a"}));
}

TEST_F(CheckinTest, AccountChangeDeletesTheFileFirstAndChecksInAnonymously) {
  auto client = Client();
  ASSERT_TRUE(client->checkin());
  ASSERT_FALSE(File().empty());
  config_.Account = "acc-2";
  Reply(500, "");
  ASSERT_FALSE(client->checkin());

  EXPECT_EQ(client->PersistentRegistration, nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir_.File("agent-registration.json")));
  auto reqs = intake_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].target, "/accounts/acc-2/agents/checkin");
  EXPECT_NE(reqs[1].body.find(R"("agent":null)"), std::string::npos);
  EXPECT_FALSE(reqs[1].Has("Vexa-Auth"));
  std::lock_guard lock(mu_);
  EXPECT_EQ(fileAtRequest_, (std::vector<bool>{false, false}));
}

TEST_F(CheckinTest, ForbiddenExpiresTheHeldRegistrationOrNotifiesNone) {
  for (bool held : {false, true}) {
    SCOPED_TRACE(held);
    std::filesystem::remove(dir_.File("agent-registration.json"));
    auto client = Client();
    if (held) {
      Reply(200, R"({"agent":"a1","checkinIn":90,"expiration":"2099-01-01T00:00:00Z"})");
      ASSERT_TRUE(client->checkin());
    }
    {
      std::lock_guard lock(mu_);
      notified_.clear();
    }
    logs_.Clear();
    Reply(403, "not for you");
    const datetime::Time before = datetime::Time::Now();
    auto s = client->checkin();
    const datetime::Time after = datetime::Time::Now();
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().Is(ErrorKind::kAuthFailed));
    EXPECT_EQ(s.error().text(), "Authentication failed");
    EXPECT_EQ(logs_.Messages("ERROR"), std::vector<std::string>{kAuthFailedLine});
    std::lock_guard lock(mu_);
    ASSERT_EQ(notified_.size(), 1u);
    EXPECT_EQ(notified_[0], client->PersistentRegistration);
    if (!held) {
      EXPECT_EQ(notified_[0], nullptr);
      EXPECT_FALSE(std::filesystem::exists(dir_.File("agent-registration.json")));
      continue;
    }
    const auto& reg = *notified_[0];
    EXPECT_EQ(reg.CheckinIn, 3600);
    EXPECT_GE(reg.Expiration, before);
    EXPECT_LE(reg.Expiration, after);
    auto onDisk = DecodeRegistration(File());
    ASSERT_TRUE(onDisk);
    EXPECT_EQ(*onDisk, reg);
  }
}

// Failures that leave the held registration and the file as they were.
TEST_F(CheckinTest, FailuresLeaveTheRegistrationUnchanged) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string intake;  // empty: the test intake
    std::string error;
    std::string log;  // the one Error line; a trailing "*" compares only the part before it
    int trackerSamples;
  };
  const std::string closedUrl = [] {
    RawHttpServer gone;
    return gone.Url();
  }();
  RawHttpServer shortBody("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"agent\":");
  const std::vector<Case> cases = {
      {"500", 500, "", "", "Unexpected status code on checkin: 500 Internal Server Error",
       "Received unexpected status code on checkin 500 Internal Server Error", 0},
      {"404", 404, "", "", "Unexpected status code on checkin: 404 Not Found",
       "Received unexpected status code on checkin 404 Not Found", 0},
      {"not json", 200, "<html>", "", "*", "Bad JSON in checkin response *", 1},
      {"wrong type", 200, R"({"checkinIn":"soon"})", "", "*", "Bad JSON in checkin response *", 1},
      {"settings nested too deep", 200, DeepSettingsReply(70000), "", "*", "Bad JSON in checkin response *",
       1},
      {"short body", 200, "", shortBody.Url(), "*", "Failed to read body text from checkin *", 0},
      {"reply beyond its bound", 200, std::string(kMaxCheckinReply + 1, ' '), "",
       "PUT " + intake_.Url() + "/accounts/acc-1/agents/checkin: the response body is larger than 16 MiB",
       "Failed to read body text from checkin *", 0},
      {"closed port", 200, "", closedUrl, "*", "Could not complete checkin request *", 0},
      {"bad url", 200, "", "ftp://127.0.0.1:1", "*",
       "Failed to create http request for checkin ftp://127.0.0.1:1/accounts/acc-1/agents/checkin", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply(200, R"({"agent":"keep","expiration":"2099-01-01T00:00:00Z"})");
    config_.Intake = intake_.Url();
    auto client = Client();
    ASSERT_TRUE(client->checkin());
    const auto held = client->PersistentRegistration;
    const std::string file = File();
    const int samples = tracker_.Size();
    logs_.Clear();

    Reply(c.status, c.body);
    if (!c.intake.empty()) config_.Intake = c.intake;
    auto s = client->checkin();
    ASSERT_FALSE(s);
    if (c.error != "*") {
      EXPECT_EQ(s.error().text(), c.error);
    }
    auto errors = logs_.Messages("ERROR");
    ASSERT_EQ(errors.size(), 1u);
    if (c.log.ends_with('*')) {
      EXPECT_TRUE(errors[0].starts_with(c.log.substr(0, c.log.size() - 1))) << errors[0];
      EXPECT_EQ(errors[0], c.log.substr(0, c.log.size() - 1) + s.error().text());
    } else {
      EXPECT_EQ(errors[0], c.log);
    }
    EXPECT_EQ(tracker_.Size() - samples, c.trackerSamples);
    EXPECT_EQ(client->PersistentRegistration, held);
    EXPECT_EQ(File(), file);
    std::lock_guard lock(mu_);
    notified_.clear();
  }
}

// A token that could not be sent back is not kept: the next check-in goes without one, and the intake
// can hand out a new one.
TEST_F(CheckinTest, ATokenThatCannotBeSentBackIsNotKept) {
  // (Control characters never get this far: the reader refuses the whole reply.)
  for (const std::string bad : {"tok en", "t\xc3\xb6k", "\xff"}) {
    SCOPED_TRACE(bad);
    auto client = Client();
    Reply(200, R"({"agent":"a1"})", bad);
    ASSERT_TRUE(client->checkin());
    EXPECT_EQ(client->PersistentRegistration->Auth, "");
    EXPECT_NE(File().find(R"("*auth*":"")"), std::string::npos) << File();
    EXPECT_EQ(logs_.Messages("WARNING"),
              std::vector<std::string>{"Ignoring an unusable Vexa-Auth token in the checkin reply"});
    Reply(200, R"({"agent":"a1"})", kToken);
    ASSERT_TRUE(client->checkin());
    EXPECT_EQ(intake_.Requests().back().Header("Vexa-Auth"), "");
    EXPECT_EQ(client->PersistentRegistration->Auth, kToken);
    logs_.Clear();
  }
}

TEST_F(CheckinTest, TimeoutRaisesTheNextLimit) {
  timeout::Tracker tracker{100, 5, 3.0f, 100ms, 200ms};
  auto client = std::make_unique<CheckinClient>(CheckinOptions{
      .config = [this] { return config_; },
      .agentReg = dir_.File("agent-registration.json"),
      .timeTrack = &tracker,
      .facts = {.hostname = [] { return std::string("h"); }, .systemId = [] { return std::string("s"); }}});
  {
    std::lock_guard lock(mu_);
    stall_ = true;
  }
  ASSERT_EQ(tracker.Timeout(), 100ms);
  auto s = client->checkin();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(logs_.Messages("ERROR"), std::vector<std::string>{"Timeout during checkin. Increasing timeout"});
  EXPECT_EQ(tracker.Timeout(), 200ms);
  EXPECT_EQ(client->PersistentRegistration, nullptr);
}

// Configuration text that is not UTF-8 still checks in: each invalid byte goes out as U+FFFD.
TEST_F(CheckinTest, TextThatIsNotUtf8IsSentAsReplacementCharacters) {
  config_.Kubernetes = "clu\xe9ster";
  config_.Tags = {{"k", "bad\xff"}};
  config_.OrderedTagKeys = {"k"};
  k8s_ = [](const conf::Config& config, const sync::Signal*) -> std::optional<K8sData> {
    return K8sData{.Cluster = config.Kubernetes, .NodeUid = "node-uid-1"};
  };
  ASSERT_TRUE(Client()->checkin());
  auto reqs = intake_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find("\"tags\":[\"k:bad\xEF\xBF\xBD\"]"), std::string::npos) << reqs[0].body;
  EXPECT_NE(reqs[0].body.find("\"cluster\":\"clu\xEF\xBF\xBDster\""), std::string::npos) << reqs[0].body;
  EXPECT_TRUE(logs_.Messages("ERROR").empty());
}

TEST_F(CheckinTest, SecretsNeverReachALogLine) {
  auto client = Client();
  ASSERT_TRUE(client->checkin());
  ASSERT_TRUE(client->checkin());
  Reply(200, "not json");
  ASSERT_FALSE(client->checkin());
  for (const auto& line : logs_.Lines()) {
    EXPECT_EQ(line.raw.find(kKey), std::string::npos) << line.raw;
    EXPECT_EQ(line.raw.find(kToken), std::string::npos) << line.raw;
  }
  const std::string text = client->PersistentRegistration->String();
  EXPECT_EQ(text.find(kToken), std::string::npos);
  EXPECT_NE(text.find(R"("*auth*":"********")"), std::string::npos);
}

// The transport quotes a proxy it cannot use, password and all: the logged error shows it masked.
TEST_F(CheckinTest, AMalformedProxyPasswordReachesNoLogLine) {
  ScopedEnv proxy("HTTP_PROXY", "sock5://user:Hunter2pw@127.0.0.1:1080");
  ScopedEnv noExceptions1("NO_PROXY", nullptr);
  ScopedEnv noExceptions2("no_proxy", nullptr);
  // Not loopback to the proxy decision, yet never sent to a resolver.
  const std::string intake = "http://intake.localhost:" + std::to_string(intake_.Port());
  auto st = Client(intake)->checkin();
  ASSERT_FALSE(st);
  const std::string error =
      "PUT " + intake +
      "/accounts/acc-1/agents/checkin: Unsupported proxy scheme for 'sock5://user:********@127.0.0.1:1080'";
  EXPECT_EQ(st.error().text(), error);
  EXPECT_EQ(logs_.Messages("ERROR"), std::vector<std::string>{"Could not complete checkin request " + error});
  for (const auto& line : logs_.Lines()) EXPECT_EQ(line.raw.find("Hunter2pw"), std::string::npos) << line.raw;
  EXPECT_TRUE(intake_.Requests().empty());
}

// The check-in is a PUT: a redirect is its reply, not a way on.
TEST_F(CheckinTest, ARedirectIsNotFollowed) {
  TestHttpServer elsewhere;
  elsewhere.Handle(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"agent":"elsewhere"})", "application/json");
  });
  TestHttpServer moved;
  const std::string location = elsewhere.Url() + "/accounts/acc-1/agents/checkin";
  moved.Handle(".*", [location](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", location);
  });
  auto client = Client(moved.Url());
  auto st = client->checkin();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "Unexpected status code on checkin: 302 Found");
  EXPECT_EQ(moved.Requests().size(), 1u);
  EXPECT_TRUE(elsewhere.Requests().empty());
  EXPECT_EQ(client->PersistentRegistration, nullptr);
}

TEST_F(CheckinTest, SaveWithoutRegistrationRemovesTheFile) {
  auto client = Client();
  EXPECT_TRUE(client->saveRegistration());  // nothing there: nothing to do
  WriteFile(dir_.File("agent-registration.json"), "old");
  EXPECT_TRUE(client->saveRegistration());
  EXPECT_FALSE(std::filesystem::exists(dir_.File("agent-registration.json")));
}

TEST_F(CheckinTest, SaveReplacesAnExistingFileWhole) {
  const std::string path = dir_.File("agent-registration.json");
  WriteFile(path, std::string(4096, 'x'));
  struct stat before {};
  ASSERT_EQ(stat(path.c_str(), &before), 0);
  auto client = Client();
  ASSERT_TRUE(client->checkin());
  auto back = DecodeRegistration(File());
  ASSERT_TRUE(back) << File();
  EXPECT_EQ(back->Agent, "a1");
  // A new file was renamed over the old one (never rewritten in place), and no temporary file is left.
  struct stat after {};
  ASSERT_EQ(stat(path.c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  int entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir_.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

// The file is replaced whole, yet stays what the administrator made it: its mode and owner, a symbolic
// link to where it really lives, and a directory the agent may not add to (written in place then).
TEST_F(CheckinTest, SaveKeepsWhatTheFileWas) {
  const std::string path = dir_.File("agent-registration.json");
  const bool root = geteuid() == 0;
  {
    SCOPED_TRACE("mode and owner");
    WriteFile(path, "old");
    ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
    if (root) {
      ASSERT_EQ(::chown(path.c_str(), 12345, 23456), 0);
    }
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    ASSERT_TRUE(Client()->checkin());
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_mode & 07777, 0600u);
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
    EXPECT_EQ(DecodeRegistration(File()).value_or(Registration{}).Agent, "a1");
    std::filesystem::remove(path);
  }
  {
    SCOPED_TRACE("symbolic link");
    std::filesystem::create_directory(dir_.File("real"));
    std::filesystem::create_symlink("real/registration.json", path);
    ASSERT_TRUE(Client()->checkin());
    EXPECT_TRUE(std::filesystem::is_symlink(path));
    auto back = DecodeRegistration(ReadFile(dir_.File("real/registration.json")));
    ASSERT_TRUE(back) << ReadFile(dir_.File("real/registration.json"));
    EXPECT_EQ(back->Agent, "a1");
    std::filesystem::remove(path);
    std::filesystem::remove_all(dir_.File("real"));
  }
  {
    SCOPED_TRACE("read-only directory");
    WriteFile(path, std::string(4096, 'x'));
    ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
    ASSERT_EQ(::chmod(dir_.str().c_str(), 0555), 0);
    struct stat before {};
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    Status checkedIn;
    ASSERT_TRUE(testsupport::WithoutFilePrivileges([&] { checkedIn = Client()->checkin(); }));
    ASSERT_EQ(::chmod(dir_.str().c_str(), 0755), 0);
    ASSERT_TRUE(checkedIn) << checkedIn.error().text();
    struct stat after {};
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(DecodeRegistration(File()).value_or(Registration{}).Agent, "a1");
  }
}

// A process killed while it writes the new registration leaves the previous one whole: the cut comes
// after the first byte, in the middle, and before the last byte of the new contents.
TEST(RegistrationFileTest, KilledWhileSavingLeavesAWholeFile) {
  TempDir dir;
  const std::string path = dir.File("agent-registration.json");
  for (size_t cut : {size_t{1}, size_t{64 * 1024}, size_t{128 * 1024}}) {
    SCOPED_TRACE(cut);
    std::filesystem::remove(path);
    std::filesystem::remove(path + ".tmp");
    auto pipe = platform::NewPipe();
    ASSERT_TRUE(pipe);
    auto child = platform::Process::Start(
        {.Path = REGISTRATION_SAVER_PATH, .Args = {path, std::to_string(cut)}, .Stdout = pipe->Write->Fd()});
    ASSERT_TRUE(child) << child.error().text();
    ASSERT_TRUE(pipe->Write->Close());
    std::string out;
    char buf[256];
    for (;;) {
      auto n = pipe->Read->Read(buf, sizeof buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      out.append(buf, *n);
    }
    auto state = (*child)->Wait();
    ASSERT_TRUE(state);
    EXPECT_EQ(out, "saved a1\n");
    ASSERT_EQ(state->Signal, 9) << state->String();
    auto reg = DecodeRegistration(ReadFile(path));
    ASSERT_TRUE(reg) << reg.error().text();
    EXPECT_EQ(reg->Agent, "a1");
    EXPECT_EQ(reg->Modules->at("m")->Settings["blob"].get<std::string>().size(), 1024u);
    // The kill landed inside the save: the new contents were being written, `cut` bytes of them so far.
    std::error_code ec;
    EXPECT_EQ(std::filesystem::file_size(path + ".tmp", ec), cut) << ec.message();
  }
}

// A saved token that could not be sent back reads as no token; every other part of the file stays.
TEST(DecodeRegistrationTest, AnUnusableTokenReadsAsNone) {
  struct Case {
    std::string json;  // the "*auth*" value as JSON text
    std::string want;
  } cases[] = {
      {R"("tok-1")", "tok-1"}, {R"("")", ""},         {R"("bad\r")", ""},     {R"("bad\u0000x")", ""},
      {R"("a b")", ""},        {R"("t\u00f6k")", ""}, {R"("tab\there")", ""}, {R"("~!#$%")", "~!#$%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto reg = DecodeRegistration(R"({"agent":"a1","*auth*":)" + c.json + R"(,"*system*":"sys-1"})");
    ASSERT_TRUE(reg) << reg.error().text();
    EXPECT_EQ(reg->Auth, c.want);
    EXPECT_EQ(reg->Agent, "a1");
    EXPECT_EQ(reg->SystemId, "sys-1");
  }
}

TEST(DecodeCheckinResponseTest, Table) {
  struct Case {
    const char* body;
    bool ok;
  };
  const Case cases[] = {
      {R"({})", true},
      {"null", true},
      {R"({"agent":null,"modules":null,"account":null,"expiration":null})", true},
      {R"({"unknown":{"deep":[1,2]},"agent":"a"})", true},
      {R"({"checkinIn":-5})", true},
      {R"({"checkinIn":9223372036854775807})", true},
      {R"({"checkinIn":9223372036854775808})", false},
      {R"({"checkinIn":1.5})", false},
      {R"({"checkinIn":"60"})", false},
      {R"({"agent":5})", false},
      {R"({"expiration":"tomorrow"})", false},
      {R"({"expiration":12})", false},
      {R"({"modules":[]})", false},
      {R"({"modules":{"a":5}})", false},
      {R"({"modules":{"a":{"enabled":"yes"}}})", false},
      {R"({"modules":{"a":{"location":{"url":1}}}})", false},
      {R"({"configModule":"x"})", false},
      {R"({"account":{"disabled":1}})", false},
      {R"([1])", false},
      {R"({"agent":"a")", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = DecodeCheckinResponse(c.body);
    EXPECT_EQ(r.has_value(), c.ok) << (r ? "" : r.error().text());
  }
}

// The reply and the registration file share one reader: deep nesting is refused before anything walks it.
TEST(DecodeCheckinResponseTest, DeepNestingIsRefusedByBothReaders) {
  const std::string deep = DeepSettingsReply(70000);
  auto reply = DecodeCheckinResponse(deep);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().text(), "invalid JSON: " + deep.substr(0, 64));
  auto file = DecodeRegistration(deep);
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().text(), "invalid JSON: " + deep.substr(0, 64));
}

TEST(DecodeCheckinResponseTest, TextThatIsNotUtf8ReadsAndSavesAsReplacementCharacters) {
  auto reply = DecodeCheckinResponse(
      "{\"agent\":\"caf\xe9\",\"modules\":{\"m\":{\"settings\":{\"k\xff\":\"\xff\"}}}}");
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(reply->Agent, "caf\xEF\xBF\xBD");
  Registration registration;
  registration.Agent = reply->Agent;
  registration.Modules = reply->Modules;
  registration.Auth = "tok\xff";
  auto text = EncodeRegistration(registration);
  ASSERT_TRUE(text) << text.error().text();
  auto back = DecodeRegistration(*text);
  ASSERT_TRUE(back) << back.error().text();
  // The token read back is "tok\uFFFD": not one that can be sent back, so it reads as none.
  EXPECT_NE(text->find("tok\xEF\xBF\xBD"), std::string::npos);
  EXPECT_EQ(back->Auth, "");
  EXPECT_EQ(back->Modules->at("m")->Settings.dump(), "{\"k\xEF\xBF\xBD\":\"\xEF\xBF\xBD\"}");
}

// Every four-digit year is held and written back as it came; the zero date-time is expired from the
// start and anything after now is not.
TEST(DecodeCheckinResponseTest, ExpiryOverTheWholeRange) {
  struct Case {
    const char* expiration;
    bool expired;
    std::string written;
  };
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", true, "0001-01-01T00:00:00Z"},
      {"1500-06-01T00:00:00.5Z", true, "1500-06-01T00:00:00.5Z"},
      {"1677-01-01T00:00:00Z", true, "1677-01-01T00:00:00Z"},
      {"2026-03-01T12:00:00.000000001Z", true, "2026-03-01T12:00:00.000000001Z"},
      {"2263-01-01T01:00:00+01:00", false, "2263-01-01T00:00:00Z"},
      {"3000-01-01T00:00:00Z", false, "3000-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", false, "9999-12-31T23:59:59.999999999Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expiration);
    auto r = DecodeCheckinResponse(fmt::format(R"({{"expiration":"{}"}})", c.expiration));
    ASSERT_TRUE(r) << r.error().text();
    Registration reg;
    static_cast<CheckinResponse&>(reg) = *r;
    EXPECT_EQ(reg.IsExpired(), c.expired);
    auto text = EncodeRegistration(reg);
    ASSERT_TRUE(text);
    EXPECT_NE(text->find(fmt::format(R"("expiration":"{}")", c.written)), std::string::npos) << *text;
    auto back = DecodeRegistration(*text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(back->Expiration, reg.Expiration);
    EXPECT_EQ(datetime::Format(back->Expiration), c.written);
  }
}

}  // namespace
}  // namespace corvantis::tessary::registrar
