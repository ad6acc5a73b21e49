// The local intake simulator, talked to by the agent's own check-in client and module store, and by
// hand-made requests for everything the agent would never send.
#include "intake-sim/intake_sim.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/cio/cio.h"
#include "common/http/http.h"
#include "common/json/json.h"
#include "common/platform/descriptors.h"
#include "common/platform/host.h"
#include "common/platform/process.h"
#include "common/sync/chan.h"
#include "common/sync/select.h"
#include "intake-sim/archive.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tessary/overlord/manifest.h"
#include "tessary/overlord/store.h"
#include "tessary/registrar/checkin.h"

namespace corvantis::intakesim {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::WriteFile;

// Every scenario written here names this account, and CheckinPath puts it in the check-in path by
// default; the "wrong account" case swaps in a different identifier to get a 403.
constexpr char kAccount[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The key is written into each scenario, given to the client through config_, and put in
// CheckinBody; the key check is tested by replacing it on either side.
constexpr char kKey[] = "sim-test-key-0123456789abcdef";

// A module folder as the build lays one out: a manifest for this platform and its executable.
void MakeModuleFolder(const std::filesystem::path& dir) {
  // The nested lib folder makes the archive hold a file below the top level; the store test later
  // reads lib/data.txt back out of the unpacked version folder.
  std::filesystem::create_directories(dir / "lib");
  // The manifest names the running build's os and arch, which is what the store's manifest step is
  // checked against in the tests below, and points "exe" at the script written next.
  WriteFile(dir / "manifest.json", json{{"module", "example"},
                                        {"version", "1.0.0"},
                                        {"os", platform::kOs},
                                        {"arch", platform::kArch},
                                        {"exe", "run.sh"}}
                                       .dump());
  // The store test compares the unpacked executable with exactly this text, so a change here must
  // be made there too.
  WriteFile(dir / "run.sh", "#!/bin/sh\nexit 0\n");
  WriteFile(dir / "lib" / "data.txt", "figures\n");
  // Sets read, write and execute for the owner only, so the script is runnable once it is packed
  // and unpacked.
  std::filesystem::permissions(dir / "run.sh", std::filesystem::perms::owner_all);
}

// The one module "example" is served from the "mod" folder that SetUp lays out. checkinIn 120 is
// the value the check-in test expects back, and expiresIn 3600 is long enough that the
// registration is not expired while a test runs.
json ScenarioWith(const std::string& version, json settings) {
  return {{"account", kAccount},
          {"apiKey", kKey},
          {"checkinIn", 120},
          {"expiresIn", 3600},
          {"modules", {{"example", {{"version", version}, {"folder", "mod"}, {"settings", settings}}}}}};
}

// The agent's check-in body, for hand-made requests.
json CheckinBody(json agent = nullptr) {
  // With the default null agent this is a first check-in. TheIssuedTokenIsRequiredFromThenOn
  // passes the issued agent identifier, and BadRequests edits single fields such as data.version
  // or data.tags to get one distinct error each.
  return {{"apiKey", kKey},
          {"agent", agent},
          {"hostname", "host.example"},
          {"systemId", "sys-1"},
          {"data",
           {{"tags", json::array()},
            {"version", "2.2.0.test"},
            {"os", platform::kOs},
            {"arch", platform::kArch},
            {"aws", nullptr},
            {"k8s", nullptr},
            {"projects", json::array()}}}};
}

// Each BadRequests case drops or changes exactly one of these headers, so that every answer can be
// traced to a single cause.
const http::Headers kAgentHeaders = {{"Accept", "application/json, text/json"},
                                     {"Content-Type", "application/json"},
                                     {"User-Agent", "Corvantis/2.2.0.test"}};

// Each test gets a fresh temporary folder holding the module folder and a scenario, a running
// simulator, and a config aimed at that simulator.
class IntakeSimTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The module folder and the scenario must exist before Start, because Start loads the scenario
    // and fails when the file is missing (see the none.json case).
    MakeModuleFolder(dir_.path() / "mod");
    WriteScenario(ScenarioWith("1.0.0", {{"interval", 5}}));
    sim_ = Start();
    config_.Account = kAccount;
    config_.Key = kKey;
    // The intake URL is read from the running simulator, so after a restart this field must be set
    // again, as the first test does.
    config_.Intake = sim_->IntakeUrl();
  }

  // Replaces the file whole (through a temporary file and a rename), as editors save, so the watcher
  // never sees half a file.
  void WriteScenario(const json& scenario) {
    // Mode 0644 with no durability request; the reload tests then wait on NextReload rather than
    // on the write itself.
    ASSERT_TRUE(cio::StringWrite(scenario.dump(2), dir_.File("scenario.json"), 0644, cio::Durability::kNone));
  }

  std::unique_ptr<IntakeSim> Start() {
    // A 20 ms poll keeps the reload tests quick. The 16 KiB body limit is the limit the "body over
    // the limit" case exceeds by one byte. Each reload reports "" on success or the error text on
    // failure, and NextReload takes these reports.
    auto sim = IntakeSim::Start(
        {.scenarioFile = dir_.File("scenario.json"),
         .scenarioPoll = 20ms,
         .maxBody = 16 * 1024,
         .onReload = [this](const Status& s) { reloads_.Send(s ? std::string() : s.error().text()); }});
    EXPECT_TRUE(sim) << sim.error().text();
    // When Start fails, the EXPECT above records why and a null pointer is returned.
    return sim ? std::move(*sim) : nullptr;
  }

  // The text of the next reload's error ("" for a good reload); "timed out" when none came.
  std::string NextReload() {
    // This stays empty when the Select ends without delivering a value.
    std::optional<std::string> got;
    sync::Select sel;
    sel.Recv(reloads_, got);
    sel.Timeout(10s);
    // Both a timeout and an empty result give "timed out", which never equals the "" of a good
    // reload, so ASSERT_EQ(NextReload(), "") fails instead of hanging.
    if (sel.Wait() == sync::Select::kTimedOut || !got) return "timed out";
    return *got;
  }

  // Builds a fresh client on each call. The config is read through a lambda, so changes to config_
  // (another key, a restarted simulator's URL) apply at the next check-in. The hostname and system
  // id are fixed so the status page can be checked, and the AWS lookup always reports nothing.
  std::unique_ptr<tessary::registrar::CheckinClient> Client() {
    return std::make_unique<tessary::registrar::CheckinClient>(tessary::registrar::CheckinOptions{
        .config = [this] { return config_; },
        .agentReg = dir_.File("agent-registration.json"),
        .timeTrack = &tracker_,
        .facts = {
            .hostname = [] { return std::string("host.example"); },
            .getAwsData = [](const sync::Signal*) { return std::optional<tessary::registrar::AwsData>(); },
            .getK8sData = {},
            .systemId = [] { return std::string("sys-1"); }}});
  }

  http::Response Do(std::string method, std::string path, http::Headers headers, std::string body) {
    // No proxy, so requests go straight to the local simulator. A transport failure is recorded,
    // and a default Response is returned so that the status checks that follow fail instead of
    // crashing.
    auto res = http::Do({.method = std::move(method),
                         .url = sim_->Url() + path,
                         .headers = std::move(headers),
                         .body = std::move(body),
                         .timeout = 10s,
                         .proxy = http::ProxyMode::kNone});
    EXPECT_TRUE(res) << res.error().text();
    return res ? *res : http::Response{};
  }

  static std::string ErrorOf(const http::Response& res) {
    // With exceptions off (the third argument), bad JSON gives a discarded value instead of
    // throwing. That value is not an object, so the marker branch is taken.
    auto body = json::parse(res.body, nullptr, false);
    // The marker carries the raw body, so a failing expectation shows what actually came back.
    return body.is_object() && body.contains("error") ? body["error"].get<std::string>()
                                                      : "(no error: " + res.body + ")";
  }

  std::string CheckinPath(const std::string& account = kAccount) {
    return "/intake/accounts/" + account + "/agents/checkin";
  }

  // Members are built in declaration order, so this variable is set as the fixture is constructed,
  // before SetUp starts the simulator or any client gathers host facts.
  ScopedEnv noEc2_{"AWS_EC2_METADATA_DISABLED", "true"};
  // Captures the simulator's log; the reload test looks for its ERROR line here.
  testsupport::LogCapture logs_{6, "intake-sim"};
  TempDir dir_;
  conf::Config config_;
  timeout::Tracker tracker_{100, 5, 3.0f, 5s, 10s};
  // onReload sends into this channel; NextReload takes one report at a time.
  sync::Chan<std::string> reloads_{16};
  // Declared last, so it is destroyed first, while reloads_ and dir_, which its callback and
  // scenario use, still exist.
  std::unique_ptr<IntakeSim> sim_;
};

TEST_F(IntakeSimTest, AgentCheckinYieldsTheScenarioAndTheStoreAcceptsTheArchive) {
  auto client = Client();
  // The first check-in carries no agent, so the simulator issues an "agent-" identifier and an
  // Auth token.
  ASSERT_TRUE(client->checkin());
  auto reg = client->PersistentRegistration;
  ASSERT_TRUE(reg);
  EXPECT_TRUE(reg->Agent.starts_with("agent-"));
  EXPECT_FALSE(reg->Auth.empty());
  EXPECT_EQ(reg->CheckinIn, 120);
  EXPECT_FALSE(reg->IsExpired());
  ASSERT_TRUE(reg->Account);
  EXPECT_FALSE(reg->Account->Disabled);
  // The scenario has no configModule, so no agent upgrade is offered.
  EXPECT_FALSE(reg->ConfigModule);
  ASSERT_TRUE(reg->Modules);
  ASSERT_EQ(reg->Modules->size(), 1u);
  const auto& info = reg->Modules->at("example");
  ASSERT_TRUE(info && info->Location);
  EXPECT_TRUE(info->Enabled);
  // Module settings are passed to the agent exactly as the scenario gives them.
  EXPECT_EQ(info->Settings, json({{"interval", 5}}));
  EXPECT_EQ(info->Location->Version, "1.0.0");
  // starts_with checks only the leading part of the URL, the simulator address followed by the
  // module name, version and archive name, so anything after it is not tested.
  EXPECT_TRUE(info->Location->Url.starts_with(sim_->Url() + "/modules/example/1.0.0/module.tgz"));

  // The second check-in carries the agent identifier and the token issued by the first.
  ASSERT_TRUE(client->checkin());
  EXPECT_EQ(client->PersistentRegistration->Agent, reg->Agent);

  // The store checks the archive's MD5 against the reply, unpacks it and accepts its manifest.
  timeout::Tracker downloads{100, 5, 3.0f, 5s, 10s};
  // The downloads use their own tracker, apart from the client's. The steps must run in order:
  // download, then unpack, then check the manifest, because each one works on the previous step's
  // output.
  tessary::overlord::Store store(dir_.File("data"), downloads);
  ASSERT_TRUE(store.downloadModule("example", *info->Location));
  ASSERT_TRUE(store.extractModule("example", *info->Location));
  ASSERT_TRUE(store.tidyManifestModule("example", *info->Location));
  // The MD5 of the stored archive must equal the hash in the check-in reply, as the store's
  // download relies on.
  EXPECT_EQ(*tessary::overlord::fileMd5(*store.modTgz("example", "1.0.0")), info->Location->Hash);
  EXPECT_EQ(testsupport::ReadFile(*store.modVersionExe("example", "1.0.0")), "#!/bin/sh\nexit 0\n");
  EXPECT_EQ(testsupport::ReadFile(*store.modVersionDir("example", "1.0.0") + "/lib/data.txt"), "figures\n");

  // Packing is reproducible: a restarted simulator offers the same hash, so nothing is fetched again.
  sim_.reset();
  sim_ = Start();
  config_.Intake = sim_->IntakeUrl();
  ASSERT_TRUE(client->checkin());
  // An equal hash from the new process shows that packing the same folder gives the same bytes.
  EXPECT_EQ(client->PersistentRegistration->Modules->at("example")->Location->Hash, info->Location->Hash);
}

TEST_F(IntakeSimTest, WrongApiKeyIsRefusedWith403) {
  // Going through the client gives kAuthFailed; the hand-made request below checks the simulator's
  // own error text.
  config_.Key = "another-key-0123456789abcdefgh";
  auto s = Client()->checkin();
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrorKind::kAuthFailed));
  EXPECT_EQ(ErrorOf(Do("PUT", CheckinPath(), kAgentHeaders,
                       [] {
                         json b = CheckinBody();
                         b["apiKey"] = "wrong";
                         return b.dump();
                       }())),
            "invalid API key");
}

TEST_F(IntakeSimTest, TheIssuedTokenIsRequiredFromThenOn) {
  auto client = Client();
  ASSERT_TRUE(client->checkin());
  const std::string agent = client->PersistentRegistration->Agent;
  const std::string token = client->PersistentRegistration->Auth;
  struct Case {
    std::string name;
    std::optional<std::string> token;
    int status;
    std::string error;
  };
  // Cases: no header at all, a value that is no token, and a well-formed token made from the same
  // scenario but for the name "agent-other", which shows tokens are bound to their agent. Only the
  // issued token is accepted.
  for (const Case& c : std::vector<Case>{
           {"no token", std::nullopt, 403, "missing Vexa-Auth token"},
           {"wrong token", "0000", 403, "invalid Vexa-Auth token for agent " + agent},
           {"another agent's token", TokenFor(*LoadScenario(dir_.File("scenario.json")), "agent-other"), 403,
            "invalid Vexa-Auth token for agent " + agent},
           {"the issued token", token, 200, ""}}) {
    http::Headers headers = kAgentHeaders;
    if (c.token) headers.push_back({"Vexa-Auth", *c.token});
    // The body names the issued agent, so the simulator checks the header against that agent's
    // token.
    const http::Response res = Do("PUT", CheckinPath(), headers, CheckinBody(agent).dump());
    EXPECT_EQ(res.status, c.status) << c.name;
    if (c.status == 200) {
      EXPECT_EQ(json::parse(res.body)["agent"], agent) << c.name;
      // On success the simulator sends the same token back in the Vexa-Auth response header.
      EXPECT_EQ(res.Header("Vexa-Auth"), token) << c.name;
    } else {
      EXPECT_EQ(ErrorOf(res), c.error) << c.name;
    }
  }
}

TEST_F(IntakeSimTest, BadRequestsGetClearAnswers) {
  json missingVersion = CheckinBody();
  missingVersion["data"].erase("version");
  json tagsNotTexts = CheckinBody();
  tagsNotTexts["data"]["tags"] = json::array({1});
  const http::Headers noContentType = {{"Accept", "application/json"},
                                       {"User-Agent", "Corvantis/2.2.0.test"}};
  const http::Headers noUserAgent = {{"Accept", "application/json"}, {"Content-Type", "application/json"}};
  const http::Headers htmlOnly = {
      {"Accept", "text/html"}, {"Content-Type", "application/json"}, {"User-Agent", "Corvantis/2.2.0.test"}};
  struct Case {
    std::string name, method, path;
    http::Headers headers;
    std::string body;
    int status;
    std::string error;  // a part of the error text
  };
  // The header, method and path cases use this valid body, so each of them has only one thing
  // wrong.
  const std::string good = CheckinBody().dump();
  for (const Case& c : std::vector<Case>{
           {"malformed JSON", "PUT", CheckinPath(), kAgentHeaders, "{\"apiKey\":", 400, "malformed JSON: "},
           {"not an object", "PUT", CheckinPath(), kAgentHeaders, "[1,2]", 400,
            "the body must be a JSON object"},
           {"missing field", "PUT", CheckinPath(), kAgentHeaders, missingVersion.dump(), 400,
            "\"data.version\" is missing"},
           {"wrong field type", "PUT", CheckinPath(), kAgentHeaders, tagsNotTexts.dump(), 400,
            "\"data.tags\" must be an array of texts"},
           {"nesting too deep", "PUT", CheckinPath(), kAgentHeaders,
            std::string(2000, '[') + std::string(2000, ']'), 400, "exceeded max depth"},
           {"no Content-Type", "PUT", CheckinPath(), noContentType, good, 415,
            "Content-Type must be application/json"},
           {"no User-Agent", "PUT", CheckinPath(), noUserAgent, good, 400,
            "User-Agent must be Corvantis/<version>"},
           {"Accept without JSON", "PUT", CheckinPath(), htmlOnly, good, 406,
            "Accept must admit application/json"},
           {"wrong account in the path", "PUT", CheckinPath("6f9619ff-8b86-d011-b42d-00cf4fc964ff"),
            kAgentHeaders, good, 403, "unknown account \"6f9619ff-8b86-d011-b42d-00cf4fc964ff\""},
           {"wrong method", "POST", CheckinPath(), kAgentHeaders, good, 405,
            "the check-in is a PUT, not a POST"},
           {"unknown path", "PUT", "/intake/accounts/" + std::string(kAccount) + "/checkin", kAgentHeaders,
            good, 404, "not found"},
           {"body over the limit", "PUT", CheckinPath(), kAgentHeaders, std::string(16 * 1024 + 1, ' '), 413,
            "request body too large"},
           {"unknown archive",
            "GET",
            "/modules/example/9.9/module.tgz",
            {},
            "",
            404,
            "no archive for module example version 9.9"},
       }) {
    // Each case's error only has to contain its text, so variable parts such as the parser's
    // message may follow it.
    const http::Response res = Do(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(res.status, c.status) << c.name;
    EXPECT_NE(ErrorOf(res).find(c.error), std::string::npos) << c.name << ": " << ErrorOf(res);
  }
  // Still serving.
  EXPECT_TRUE(Client()->checkin());
}

TEST_F(IntakeSimTest, AnEditedScenarioIsUsedFromTheNextCheckinAndABadEditIsReportedAndIgnored) {
  auto client = Client();
  ASSERT_TRUE(client->checkin());
  WriteScenario(ScenarioWith("1.1.0", {{"interval", 1}}));
  // Waits for the reload before checking in; otherwise the check-in could reach the simulator
  // before the 20 ms poll sees the new file.
  ASSERT_EQ(NextReload(), "");
  ASSERT_TRUE(client->checkin());
  const auto& info = client->PersistentRegistration->Modules->at("example");
  EXPECT_EQ(info->Location->Version, "1.1.0");
  EXPECT_EQ(info->Settings, json({{"interval", 1}}));

  json bad = ScenarioWith("1.2.0", {});
  bad["modules"]["example"]["folder"] = "gone";
  WriteScenario(bad);
  const std::string error = NextReload();
  // The expected path is dir_/gone, so the folder is resolved in the directory that holds the
  // scenario.
  EXPECT_NE(error.find("module \"example\": module folder " + dir_.File("gone") + " does not exist"),
            std::string::npos)
      << error;
  // The status data shows the same error text that the reload reported.
  EXPECT_EQ(sim_->StatusJson()["scenario"]["error"], error);
  EXPECT_TRUE(logs_.Contains("ERROR", "The edited scenario does not load; keeping the previous one:"));
  ASSERT_TRUE(client->checkin());
  // After the bad edit, the last good scenario (version 1.1.0) is still the one served.
  EXPECT_EQ(client->PersistentRegistration->Modules->at("example")->Location->Version, "1.1.0");
}

TEST_F(IntakeSimTest, BadScenariosAreRefusedWithTheirFault) {
  auto withModule = [](json module) {
    json s = ScenarioWith("1.0.0", {});
    s["modules"]["example"] = std::move(module);
    return s;
  };
  json noAccount = ScenarioWith("1.0.0", {});
  noAccount.erase("account");
  json typo = ScenarioWith("1.0.0", {});
  // A misspelt key is refused, not ignored.
  typo["checkinInn"] = 5;
  json badExpiry = ScenarioWith("1.0.0", {});
  badExpiry["expiration"] = "tomorrow";
  json upgradeBoth = ScenarioWith("1.0.0", {});
  // configModule may name a folder or an executable, but not both.
  upgradeBoth["configModule"] = {{"version", "9.0"}, {"folder", "mod"}, {"executable", "mod/run.sh"}};
  json upgradeMissing = ScenarioWith("1.0.0", {});
  upgradeMissing["configModule"] = {{"version", "9.0"}, {"executable", "no-such-agent"}};
  // A folder holding only a file and no manifest.json.
  std::filesystem::create_directories(dir_.path() / "nomanifest");
  WriteFile(dir_.File("nomanifest/run.sh"), "x");
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {"not JSON", "{\"account\":", "not JSON: "},
           {"no account", noAccount.dump(), "top level: \"account\" is missing"},
           {"unknown key", typo.dump(), "top level: unknown key \"checkinInn\""},
           {"bad expiration", badExpiry.dump(), "\"expiration\": parsing time"},
           {"missing folder", withModule({{"version", "1"}, {"folder", "nowhere"}}).dump(),
            "module \"example\": module folder " + dir_.File("nowhere") + " does not exist"},
           {"folder without manifest", withModule({{"version", "1"}, {"folder", "nomanifest"}}).dump(),
            "has no manifest.json"},
           {"no version", withModule({{"folder", "mod"}}).dump(),
            "module \"example\": \"version\" is missing"},
           {"version with a slash", withModule({{"version", "../1"}, {"folder", "mod"}}).dump(),
            "a version is letters, digits"},
           {"upgrade from two sources", upgradeBoth.dump(), "give either \"folder\" or \"executable\""},
           {"upgrade executable missing", upgradeMissing.dump(), "does not exist"},
       }) {
    WriteFile(dir_.File("bad.json"), c.text);
    // Each case goes through LoadScenario alone, without starting a server.
    auto loaded = LoadScenario(dir_.File("bad.json"));
    ASSERT_FALSE(loaded) << c.name;
    // Every scenario error starts with "scenario <path>: ", which lets the program print the error
    // as it is.
    EXPECT_TRUE(loaded.error().text().starts_with("scenario " + dir_.File("bad.json") + ": ")) << c.name;
    EXPECT_NE(loaded.error().text().find(c.error), std::string::npos)
        << c.name << ": " << loaded.error().text();
  }
  // A missing scenario file stops Start with the same prefix.
  auto missing = IntakeSim::Start({.scenarioFile = dir_.File("none.json")});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text().starts_with("scenario " + dir_.File("none.json") + ": "));
}

TEST_F(IntakeSimTest, SamplesNeedTheTokenAndShowOnTheStatusPage) {
  auto client = Client();
  ASSERT_TRUE(client->checkin());
  const std::string agent = client->PersistentRegistration->Agent;
  const std::string path = "/intake/accounts/" + std::string(kAccount) + "/agents/" + agent + "/samples";
  const http::Headers json_ = {{"Content-Type", "application/json"}};
  auto with = [&](std::string token) {
    http::Headers h = json_;
    h.push_back({"Vexa-Auth", std::move(token)});
    return h;
  };
  const std::string token = client->PersistentRegistration->Auth;
  // With no token the answer is 403, and with a wrong token it is 403 as well.
  EXPECT_EQ(Do("POST", path, json_, "{}").status, 403);
  EXPECT_EQ(Do("POST", path, with("bad"), "{}").status, 403);
  // With a good token the malformed body gets the JSON error; only its first 15 characters are
  // compared.
  EXPECT_EQ(ErrorOf(Do("POST", path, with(token), "{]")).substr(0, 15), "malformed JSON:");
  // Samples are taken only by POST, so a PUT gets 405.
  EXPECT_EQ(Do("PUT", path, with(token), "{}").status, 405);
  const http::Response ok =
      Do("POST", path, with(token), R"({"module":"example","figures":{"load":{"1m":0.5}}})");
  EXPECT_EQ(ok.status, 200) << ok.body;

  const http::Response status = Do("GET", "/status", {}, "");
  ASSERT_EQ(status.status, 200);
  const json st = json::parse(status.body);
  ASSERT_EQ(st["agents"].size(), 1u);
  EXPECT_EQ(st["agents"][0]["agent"], agent);
  EXPECT_EQ(st["agents"][0]["hostname"], "host.example");
  // One check-in: the sample posts do not count as check-ins.
  EXPECT_EQ(st["agents"][0]["checkins"], 1);
  EXPECT_EQ(st["checkins"][0]["agent"], agent);
  EXPECT_EQ(st["checkins"][0]["status"], 200);
  EXPECT_EQ(st["modules"][0]["name"], "example");
  EXPECT_EQ(st["modules"][0]["hash"], client->PersistentRegistration->Modules->at("example")->Location->Hash);
  EXPECT_EQ(st["samples"]["total"], 1);
  // The four refused requests are the ones above: no token, bad token, malformed JSON and PUT.
  EXPECT_EQ(st["samples"]["refused"], 4);
  EXPECT_EQ(st["samples"]["latest"][0]["sample"]["figures"]["load"]["1m"], 0.5);
  const http::Response page = Do("GET", "/", {}, "");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<td>" + agent + "</td>"), std::string::npos);
  EXPECT_NE(page.body.find("Samples (1 received, 4 refused)"), std::string::npos);
  // The page lists the agent but never shows its token.
  EXPECT_EQ(page.body.find(token), std::string::npos);
}

TEST_F(IntakeSimTest, AnAgentUpgradeIsOfferedAsTheAgentProgramForThisPlatform) {
  json s = ScenarioWith("1.0.0", {});
  // A configModule given as an executable, with the path resolved in the scenario's directory like
  // a folder.
  s["configModule"] = {{"version", "9.0.0-test"}, {"executable", "mod/run.sh"}};
  WriteScenario(s);
  ASSERT_EQ(NextReload(), "");
  auto client = Client();
  ASSERT_TRUE(client->checkin());
  const auto offer = client->PersistentRegistration->ConfigModule;
  ASSERT_TRUE(offer);
  EXPECT_EQ(offer->Version, "9.0.0-test");
  // The offer is served under the module name corvantis-config at the offered version.
  EXPECT_TRUE(offer->Url.starts_with(sim_->Url() + "/modules/corvantis-config/9.0.0-test/module.tgz"));

  timeout::Tracker downloads{100, 5, 3.0f, 5s, 10s};
  tessary::overlord::Store store(dir_.File("data"), downloads);
  ASSERT_TRUE(store.downloadModule("corvantis-config", *offer));
  ASSERT_TRUE(store.extractModule("corvantis-config", *offer));
  ASSERT_TRUE(store.tidyManifestModule("corvantis-config", *offer));
  EXPECT_EQ(testsupport::ReadFile(*store.modVersionExe("corvantis-config", "9.0.0-test")),
            "#!/bin/sh\nexit 0\n");
  // The store's download is recorded on the status page under the checked-in agent, with the
  // version it fetched.
  EXPECT_EQ(sim_->StatusJson()["agents"][0]["fetched"]["corvantis-config"], "9.0.0-test");
}

// The program around the simulator: a scenario that does not load ends it with the fault and status 1;
// otherwise it serves until terminated and then exits 0.
TEST(IntakeSimProgramTest, ReportsABadScenarioAndStopsCleanlyOnTerminate) {
  TempDir dir;
  WriteFile(dir.File("bad.json"), json{{"account", kAccount},
                                       {"apiKey", kKey},
                                       {"modules", {{"m", {{"version", "1"}, {"folder", "gone"}}}}}}
                                      .dump());
  // fread fills at most 4096 bytes and the string is then cut to the count actually read.
  std::string printed(4096, '\0');
  // popen captures only standard output, so the expected error line must be printed there.
  FILE* bad = popen((std::string(INTAKE_SIM_PATH) + " --scenario " + dir.File("bad.json")).c_str(), "r");
  ASSERT_NE(bad, nullptr);
  printed.resize(fread(printed.data(), 1, printed.size(), bad));
  // pclose returns the wait status, which is read with WIFEXITED and WEXITSTATUS.
  const int status = pclose(bad);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  EXPECT_EQ(printed, "scenario " + dir.File("bad.json") + ": module \"m\": module folder " +
                         dir.File("gone") + " does not exist\n");

  // Only the account and key: the smallest scenario that loads.
  WriteFile(dir.File("good.json"), json{{"account", kAccount}, {"apiKey", kKey}}.dump());
  auto out = platform::NewPipe();
  ASSERT_TRUE(out);
  auto sim = platform::Process::Start(
      {.Path = INTAKE_SIM_PATH,
       .Args = {"--scenario", dir.File("good.json"), "--port-file", dir.File("port")},
       .Stdout = out->Write->Fd()});
  (void)out->Write->Close();
  ASSERT_TRUE(sim) << sim.error().text();
  // Reads the program's output up to the line that says it serves.
  std::string text;
  char buf[512];
  // Reads until the serving line has arrived in full. A read of 0 means the program closed its
  // output first, and the ASSERT then fails, showing the text so far.
  while (text.find("Intake simulator on ") == std::string::npos || !text.ends_with("\n")) {
    auto n = out->Read->Read(buf, sizeof buf);
    ASSERT_TRUE(n && *n > 0) << text;
    text.append(buf, *n);
  }
  // The port file is read only after the serving line, which the program prints after choosing its
  // port.
  const std::string port = testsupport::ReadFile(dir.File("port"));
  EXPECT_NE(text.find("Intake simulator on http://127.0.0.1:" + port + " "), std::string::npos) << text;
  auto status_ = http::Do({.url = "http://127.0.0.1:" + port + "/status", .proxy = http::ProxyMode::kNone});
  ASSERT_TRUE(status_);
  EXPECT_EQ(status_->status, 200);
  // SIGTERM must end the program with status 0.
  ASSERT_EQ(kill((*sim)->Pid(), SIGTERM), 0);
  auto end = (*sim)->Wait();
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->Success()) << end->String();
  // The read reaches end of input only because the parent closed its copy of the write end after
  // Start; the program's own copy closes when it exits.
  for (;;) {
    auto n = out->Read->Read(buf, sizeof buf);
    if (!n || *n == 0) break;
    text.append(buf, *n);
  }
  EXPECT_TRUE(text.ends_with("Intake simulator stopped\n")) << text;
}

// The manifest a folder this build laid out carries.
tessary::overlord::ModuleManifest LaidOutManifest(const std::string& folder) {
  // Reads at most kMaxManifestSize bytes. On a read failure an empty text goes to the decoder, so
  // both faults are reported, and a default manifest is returned so the field checks fail instead
  // of crashing.
  auto text = cio::StringReadTruncated(folder + "/manifest.json", tessary::overlord::kMaxManifestSize);
  EXPECT_TRUE(text) << folder << ": " << text.error().text();
  auto manifest = tessary::overlord::DecodeModuleManifest(text ? *text : "");
  EXPECT_TRUE(manifest) << folder << ": " << manifest.error().text();
  return manifest ? *manifest : tessary::overlord::ModuleManifest{};
}

// The scenarios the demo runs, against the folders and programs this build lays out. The offered agent
// must report exactly the offered version, or an upgraded agent would take the offer again. The folders'
// manifests are written by programs of the build, for its platform (the agent refuses any other), and
// name the executable beside them with the platform's suffix.
TEST(ScenarioFilesTest, TheDemoScenariosLoadAgainstTheBuild) {
  for (const std::string name : {"example", "upgrade"}) {
    // Folders in the demo scenarios are resolved against BUILD_ROOT, not the scenario's own
    // directory.
    auto sc = LoadScenario(std::string(SCENARIOS_DIR) + "/" + name + ".json", BUILD_ROOT);
    ASSERT_TRUE(sc) << sc.error().text();
    ASSERT_TRUE(sc->modules.at("example"));
    ASSERT_TRUE(sc->modules.at("example")->archive);
    const auto module = LaidOutManifest(sc->modules.at("example")->archive->folder);
    EXPECT_EQ(module.Os, platform::kOs);
    EXPECT_EQ(module.Arch, platform::kArch);
    // The manifest names the executable with the platform's suffix.
    EXPECT_EQ(module.Executable, "example-module" + std::string(platform::kExeSuffix));
    EXPECT_EQ(module.Version, sc->modules.at("example")->version);
    if (name == "upgrade") {
      ASSERT_TRUE(sc->configModule);
      const auto offered = LaidOutManifest(sc->configModule->archive.folder);
      EXPECT_EQ(offered.Module, "corvantis-config");
      EXPECT_EQ(offered.Os, platform::kOs);
      EXPECT_EQ(offered.Arch, platform::kArch);
      EXPECT_EQ(offered.Executable, "corvantis-config" + std::string(platform::kExeSuffix));
      EXPECT_EQ(offered.Version, sc->configModule->version);
      std::string printed(256, '\0');
      // The path macro must be a string literal, since it is joined to " -version" at compile
      // time.
      FILE* agent = popen(UPGRADE_AGENT_PATH " -version", "r");
      ASSERT_NE(agent, nullptr);
      printed.resize(fread(printed.data(), 1, printed.size(), agent));
      EXPECT_EQ(pclose(agent), 0);
      // The agent must print exactly the offered version followed by a newline.
      EXPECT_EQ(printed, "Corvantis Agent config version " + sc->configModule->version + "\n");
    }
  }
}

}  // namespace
}  // namespace corvantis::intakesim
