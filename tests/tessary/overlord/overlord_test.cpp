// The Overlord with real module processes (behave_module) in a real store: reconciliation with each
// registration, configuration broadcasts, the self-upgrade check and the stop.
#include "tessary/overlord/overlord.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/datetime/datetime.h"
#include "common/platform/host.h"
#include "common/platform/signals.h"
#include "module_fixture.h"
#if defined(CORVANTIS_TEST_SERVERS)
#include "support/http_server.h"
#endif
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tessary/overlord/archive_builder.h"

namespace corvantis::tessary::overlord {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using tessary::registrar::ModuleInfo;
using tessary::registrar::Registration;
using testsupport::LogCapture;
using testsupport::TempDir;

// Each test gets an Overlord that is already started, over a fresh data directory. Its live config
// has kubernetes set to "first", and its upgrade callback only records the executable it is
// handed. The destructor always stops and waits, even when a test has already done both.
class OverlordTest : public ::testing::Test {
 protected:
  OverlordTest() {
    // Module processes can exit while the Overlord still writes to their pipes. With broken pipes
    // ignored, such a write cannot end the test process.
    platform::IgnoreBrokenPipe();
    flags.DataDir = tmp.str();
    flags.Log = "stderr";
    conf::Config c;
    c.Kubernetes = "first";
    config.Store(std::make_shared<const conf::Config>(c));
    OverlordOptions options;
    // This matches the Version that Base() puts in ConfigModule, so a default registration offers
    // no self-upgrade.
    options.runningVersion = "2.0.0.abc";
    options.moduleTimings.HeartbeatFrequency = 1h;  // only what the tests send
    overlord = std::make_unique<Overlord>(
        config, flags,
        [this](const std::string& exe) {
          std::lock_guard<std::mutex> lock(mu);
          upgrades.push_back(exe);
        },
        options);
    overlord->Start();
  }
  ~OverlordTest() override {
    if (HasFailure()) {
      const auto lines = logs.Lines();
      for (size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i) {
        std::cerr << lines[i].raw.substr(0, 300) << "\n";
      }
    }
    // This also runs after tests that have already stopped and waited, so a second Stop and Wait
    // must be harmless.
    overlord->Stop();
    overlord->Wait();
  }

  ModuleInfo Install(const std::string& name, const std::string& mode = "well") {
    // Every module is the behave_module program at version 1.0, with the same 100 and the same
    // {"n":1} settings. Only the name and the mode vary.
    return module::testing::InstallBehaveModule(overlord->ModuleStore(), name, "1.0", mode, 100,
                                                json{{"n", 1}});
  }
  std::shared_ptr<Registration> Base() {
    // An expiry far in the future and a ConfigModule at the running version keep the registration
    // valid and free of upgrades. Each test then changes only the part it is about.
    auto r = std::make_shared<Registration>(module::testing::MakeRegistration("agent-1"));
    r->Expiration = *datetime::Parse("2099-01-01T00:00:00Z");
    r->ConfigModule = tessary::location::ModuleLocation{.Url = "", .Hash = "", .Version = "2.0.0.abc"};
    return r;
  }
  // Waits until module `name` has answered `n` messages of kind `got`.
  bool Answered(const std::string& name, const std::string& got, int n = 1) {
    // The pattern stops right after the kind, so whatever follows "got" in the settings does not
    // matter. n counts every matching line since the capture began.
    return logs.WaitForContaining(
        "TRACE",
        "Received message from " + name + " {Registration:absent Config:absent Settings:{\"got\":\"" + got, n,
        20s);
  }
  std::vector<std::string> Names() {
    // Sorted so that comparisons do not depend on the order in which the Overlord lists its
    // modules.
    auto names = overlord->ModuleNames();
    std::sort(names.begin(), names.end());
    return names;
  }

  LogCapture logs;
  TempDir tmp;
  flags::BaseFlags flags;
  conf::LiveConfig config;
  std::mutex mu;
  std::vector<std::string> upgrades;  // guarded by mu
  std::unique_ptr<Overlord> overlord;
};

TEST_F(OverlordTest, ModulesFollowTheRegistrations) {
  auto r1 = Base();
  r1->Modules = tessary::registrar::ModuleMap{{"alpha", Install("alpha")}, {"beta", Install("beta")}};
  ASSERT_TRUE(overlord->SetRegistration(r1));
  EXPECT_TRUE(logs.Has("INFO", "Creating new module alpha"));
  ASSERT_TRUE(Answered("alpha", "initial"));
  ASSERT_TRUE(Answered("beta", "initial"));
  EXPECT_EQ(Names(), (std::vector<std::string>{"alpha", "beta"}));

  struct Step {
    std::string name;
    std::function<void(Registration&)> change;
    std::vector<std::string> disabled;  // "Disabling ..." lines this step adds
    std::vector<std::string> running;
  };
  // The steps build on each other: each one edits the registration the previous step left. By the
  // expiry step nothing is running, so expiry adds no Disabling line. Beta was already disabled,
  // so setting it to nullopt expects no new line either.
  const std::vector<Step> steps = {
      {"beta disabled",
       [&](Registration& r) { r.Modules->at("beta")->Enabled = false; },
       {"Disabling beta because module disabled"},
       {"alpha"}},
      {"beta null, gamma new",
       [&](Registration& r) {
         (*r.Modules)["beta"] = std::nullopt;
         (*r.Modules)["gamma"] = Install("gamma");
       },
       {},
       {"alpha", "gamma"}},
      {"alpha missing",
       [&](Registration& r) { r.Modules->erase("alpha"); },
       {"Disabling alpha because module info not found settings"},
       {"gamma"}},
      {"account disabled",
       [&](Registration& r) { r.Account = tessary::registrar::CheckinResponseAccount{.Disabled = true}; },
       {"Disabling gamma because disabled account"},
       {}},
      {"expired too",
       [&](Registration& r) { r.Expiration = *datetime::Parse("2001-01-01T00:00:00Z"); },
       {},
       {}},
      {"no modules at all", [&](Registration& r) { r.Modules.reset(); }, {}, {}},
  };
  // Each step mutates this copy and sends a fresh shared pointer, so the Overlord never holds a
  // registration that the test later changes.
  Registration current = *r1;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change(current);
    ASSERT_TRUE(overlord->SetRegistration(std::make_shared<Registration>(current)));
    for (const auto& line : s.disabled) EXPECT_TRUE(logs.Has("DEBUG", line));
    EXPECT_EQ(Names(), s.running);
  }
  // Alpha stopped because its entry was erased.
  EXPECT_TRUE(logs.Has("DEBUG", "alpha shut down normally"));
  // Beta was created only once: disabling it and then nulling it never started it again.
  EXPECT_EQ(logs.Count("INFO", "Creating new module beta"), 1);
}

TEST_F(OverlordTest, AnExpiredRegistrationStopsEveryModule) {
  auto r = Base();
  r->Modules = tessary::registrar::ModuleMap{{"alpha", Install("alpha")}, {"beta", Install("beta")}};
  ASSERT_TRUE(overlord->SetRegistration(r));
  ASSERT_TRUE(Answered("alpha", "initial"));
  auto expired = std::make_shared<Registration>(*r);
  // A default-constructed Time lies in the past, so this registration has already expired.
  expired->Expiration = datetime::Time{};
  ASSERT_TRUE(overlord->SetRegistration(expired));
  EXPECT_TRUE(logs.Has("DEBUG", "Disabling alpha because registration expired"));
  EXPECT_TRUE(logs.Has("DEBUG", "Disabling beta because registration expired"));
  EXPECT_TRUE(Names().empty());
  // The operator sees the stop, once, with the expiry and the local time beside it.
  const std::string warning =
      "Registration expired: stopping every module. Expired at 0001-01-01T00:00:00Z local time ";
  EXPECT_EQ(logs.CountContaining("WARNING", warning), 1);
  // A later expiry on a registration that is still expired adds no warning; the warning appears
  // only when running modules are stopped.
  auto later = std::make_shared<Registration>(*expired);
  later->Expiration = *datetime::Parse("2001-02-03T04:05:06Z");
  ASSERT_TRUE(overlord->SetRegistration(later));
  EXPECT_EQ(logs.CountContaining("WARNING", "Registration expired: stopping every module."), 1);
  // Renewed, then expired again: a new stop, a new warning.
  ASSERT_TRUE(overlord->SetRegistration(r));
  // The count includes alpha's first start, so 2 means alpha started again after the renewal and
  // answered a second time.
  ASSERT_TRUE(Answered("alpha", "initial", 2));
  ASSERT_TRUE(overlord->SetRegistration(later));
  EXPECT_EQ(
      logs.CountContaining("WARNING",
                           "Registration expired: stopping every module. Expired at 2001-02-03T04:05:06Z "
                           "local time "),
      1);
  // The local time depends on the host's clock and zone, so only its length is checked. More than
  // 20 extra characters leaves room for a date, a time, an offset and a zone name.
  for (const auto& m : logs.Messages("WARNING")) {
    if (!m.starts_with("Registration expired")) continue;
    // The local time as the registrar's lines show it: date, time of day, offset and zone.
    EXPECT_GT(m.size(), warning.size() + 20) << m;
  }
}

TEST_F(OverlordTest, AModuleWithAnUnusableNameIsSkippedWithOneErrorLine) {
  auto r = Base();
  // "../x" names a valid alpha install, so only its name makes it unusable.
  r->Modules = tessary::registrar::ModuleMap{{"alpha", Install("alpha")}, {"../x", Install("alpha")}};
  // Three identical registrations must yield a single ERROR line, so the name is reported only the
  // first time it is seen.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(overlord->SetRegistration(r));
  EXPECT_EQ(Names(), std::vector<std::string>{"alpha"});
  EXPECT_EQ(logs.CountContaining("ERROR", "Skipping module with an unusable name ../x "), 1);
  r->Modules->emplace("a/b", Install("alpha"));
  ASSERT_TRUE(overlord->SetRegistration(r));
  // A new unusable name gets its own single line, and the name reported earlier is not logged
  // again.
  EXPECT_EQ(logs.CountContaining("ERROR", "Skipping module with an unusable name ../x "), 1);
  EXPECT_EQ(logs.CountContaining("ERROR", "Skipping module with an unusable name a/b "), 1);
}

TEST_F(OverlordTest, BroadcastReachesEachModuleOnceAndNothingHappensAfterStop) {
  auto r = Base();
  r->Modules = tessary::registrar::ModuleMap{{"a", Install("a")}, {"b", Install("b")}, {"c", Install("c")}};
  ASSERT_TRUE(overlord->SetRegistration(r));
  for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(Answered(name, "initial"));
  // The change goes through the shared LiveConfig; BroadcastConfig then pushes it, and each module
  // must receive it exactly once.
  conf::Config c = *config.Load();
  c.Kubernetes = "second";
  config.Store(std::make_shared<const conf::Config>(c));
  overlord->BroadcastConfig();
  for (const char* name : {"a", "b", "c"}) {
    ASSERT_TRUE(Answered(name, "config"));
    EXPECT_EQ(
        logs.CountContaining("TRACE", std::string("Received message from ") + name +
                                          " {Registration:absent Config:absent Settings:{\"got\":\"config\""),
        1);
  }
  // The new kubernetes value appears in the traced config that was sent to the modules.
  EXPECT_TRUE(logs.Contains("TRACE", "\"kubernetes\":\"second\""));

  overlord->Stop();
  overlord->Wait();
  auto more = Base();
  more->Modules = tessary::registrar::ModuleMap{{"d", Install("d")}};
  // After Stop and Wait, SetRegistration still reports success, but no module is created.
  ASSERT_TRUE(overlord->SetRegistration(more));
  overlord->BroadcastConfig();
  EXPECT_FALSE(logs.Has("INFO", "Creating new module d"));
  // The count stays at the three updates sent before the stop, so the later broadcast reached no
  // module.
  EXPECT_EQ(logs.CountContaining("TRACE", "Updating config in module"), 3);
}

// The agent's own upgrade, fetched from a server: only where the suite has its HTTP test servers.
#if defined(CORVANTIS_TEST_SERVERS)
TEST_F(OverlordTest, AnotherAgentVersionIsPreparedAndHandedOverWithoutTouchingTheModules) {
  auto r = Base();
  r->Modules = tessary::registrar::ModuleMap{{"alpha", Install("alpha")}};
  // With no ConfigModule the Overlord only warns and goes on to reconcile the modules, which lets
  // alpha start before any offer.
  r->ConfigModule.reset();
  ASSERT_TRUE(overlord->SetRegistration(r));
  EXPECT_TRUE(logs.Has("WARNING", "Config information not in checkin response"));
  ASSERT_TRUE(Answered("alpha", "initial"));

  // The new agent's archive, served on 127.0.0.1; an older version text is an upgrade too.
  const std::string manifest = R"({"module":"corvantis-config","version":"1.9.0","os":")" +
                               std::string(platform::kOs) + R"(","arch":")" + std::string(platform::kArch) +
                               R"(","exe":"agent"})";
  const std::string archive = testing::Gzip(
      testing::TarBuilder().File("manifest.json", manifest).File("agent", "#!/bin/sh\n").End().Bytes());
  testsupport::TestHttpServer server;
  server.Handle("/agent.tgz", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(archive, "application/octet-stream");
  });
  // The same bytes are written to disk only to compute the MD5 that the good case offers.
  testsupport::WriteFile(tmp.File("agent.tgz"), archive);
  const std::string md5 = *fileMd5(tmp.File("agent.tgz"));

  struct Case {
    std::string name;
    std::string hash;
    bool handedOver;
  };
  // The bad checksum runs first. Its failed download hands nothing over, so upgrades holds at most
  // the good case's entry.
  for (const Case& c :
       {Case{"bad checksum", "0123456789abcdef0123456789abcdef", false}, Case{"good archive", md5, true}}) {
    SCOPED_TRACE(c.name);
    auto offer = std::make_shared<Registration>(*r);
    offer->ConfigModule = tessary::location::ModuleLocation{
        .Url = server.Url() + "/agent.tgz", .Hash = c.hash, .Version = "1.9.0"};
    offer->Modules->erase("alpha");  // were the modules reconciled, alpha would stop
    auto st = overlord->SetRegistration(offer);
    EXPECT_TRUE(logs.Has("WARNING", "Detected out of date config module 2.0.0.abc"));
    EXPECT_EQ(st.has_value(), c.handedOver);
    if (!st) {
      // A hash mismatch is reported as kChecksum, so callers can tell it apart from other download
      // failures.
      EXPECT_TRUE(st.error().Is(ErrorKind::kChecksum)) << st.error().text();
    }
    // Alpha keeps running in both cases: an upgrade offer does not reconcile the modules, whether
    // the hand-over succeeds or not.
    EXPECT_EQ(Names(), std::vector<std::string>{"alpha"});
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(upgrades.size(), c.handedOver ? 1u : 0u);
  }
  std::lock_guard<std::mutex> lock(mu);
  // The executable handed over is the store's per-version executable path for the config module,
  // under the fixture's data directory.
  EXPECT_EQ(upgrades.at(0), tmp.str() + "/modules/corvantis-config/1.9.0/corvantis-config");
}

// The offered agent's download holds the module mutex for as long as it runs; a stop calls it off
// rather than waiting for its time limit: the registration fails as cancelled, nothing is handed over,
// no half archive stays, and the modules stop.
TEST_F(OverlordTest, AStopCallsOffTheDownloadOfTheOfferedAgent) {
  auto r = Base();
  r->Modules = tessary::registrar::ModuleMap{{"alpha", Install("alpha")}};
  ASSERT_TRUE(overlord->SetRegistration(r));
  ASSERT_TRUE(Answered("alpha", "initial"));

  const std::string manifest = R"({"module":"corvantis-config","version":"1.9.0","os":")" +
                               std::string(platform::kOs) + R"(","arch":")" + std::string(platform::kArch) +
                               R"(","exe":"agent"})";
  const std::string archive = testing::Gzip(
      testing::TarBuilder().File("manifest.json", manifest).File("agent", "#!/bin/sh\n").End().Bytes());
  // The server announces the full length but sends only half the archive and then holds the
  // connection open, so the download stalls mid-transfer.
  testsupport::RawHttpServer holding("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(archive.size()) +
                                         "\r\n\r\n" + archive.substr(0, archive.size() / 2),
                                     /*hold=*/true);
  auto offer = std::make_shared<Registration>(*r);
  offer->ConfigModule = tessary::location::ModuleLocation{
      .Url = holding.Url() + "/agent.tgz", .Hash = "0123456789abcdef0123456789abcdef", .Version = "1.9.0"};
  Status upgraded;
  // SetRegistration blocks inside the download, so it runs on its own thread while this thread
  // stops the Overlord.
  std::thread registration([&] { upgraded = overlord->SetRegistration(offer); });
  ASSERT_TRUE(holding.WaitForAnswers(1, 10s));  // half of the archive is on its way
  const auto stop = std::chrono::steady_clock::now();
  overlord->Stop();
  registration.join();
  overlord->Wait();
  // Finishing in under a second shows that Stop cancelled the download instead of waiting for its
  // time limit.
  EXPECT_LT(std::chrono::steady_clock::now() - stop, 1s);
  ASSERT_FALSE(upgraded);
  EXPECT_TRUE(upgraded.error().Is(ErrorKind::kCancelled)) << upgraded.error().text();
  // No partly written archive is left at the path where the config module's 1.9.0 archive would
  // go.
  EXPECT_FALSE(fs::exists(*overlord->ModuleStore().modTgz(std::string(kConfigModuleName), "1.9.0")));
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(upgrades.empty());
}

TEST_F(OverlordTest, ARejectedAgentVersionIsNotTakenAndTheModulesAreReconciled) {
  // The base program rolled 1.9.0 back on this host; an operator may edit the list by hand.
  testsupport::WriteFile(tmp.File("rejected-versions"), "0.1\n  1.9.0 \r\n\n");
  // The list just written pads 1.9.0 with blanks, a carriage return and empty lines, yet 1.9.0 is
  // still rejected. Entries are therefore compared after trimming, and empty lines are ignored.
  testsupport::TestHttpServer server;
  int fetched = 0;
  std::mutex fetchMu;
  // The handler counts every request and answers 404, so any download attempt is both seen and
  // failed.
  server.Handle("/agent.tgz", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(fetchMu);
    ++fetched;
    res.status = 404;
  });
  const std::map<std::string, ModuleInfo> installed = {{"alpha", Install("alpha")},
                                                       {"beta", Install("beta")}};
  auto offer = [&](const std::string& version, const std::vector<std::string>& modules) {
    auto r = Base();
    r->ConfigModule =
        tessary::location::ModuleLocation{.Url = server.Url() + "/agent.tgz", .Hash = "", .Version = version};
    // Each offer carries the full set of modules wanted, built from the two installs.
    r->Modules = tessary::registrar::ModuleMap{};
    for (const std::string& m : modules) (*r->Modules)[m] = installed.at(m);
    return overlord->SetRegistration(r);
  };
  // Three offers of the rejected version: no download, no hand-over, one Warn line, and the modules
  // follow each registration as they would with the running version offered.
  EXPECT_TRUE(offer("1.9.0", {"alpha"}));
  EXPECT_TRUE(offer("1.9.0", {"alpha", "beta"}));
  EXPECT_TRUE(offer("1.9.0", {"beta"}));
  // The last offer named only beta, so alpha stopped and beta runs: reconciliation went on as if
  // no upgrade were offered.
  EXPECT_EQ(Names(), std::vector<std::string>{"beta"});
  EXPECT_EQ(logs.Count("WARNING", "Not upgrading to rejected agent version 1.9.0"), 1);
  EXPECT_FALSE(logs.Has("WARNING", "Detected out of date config module 2.0.0.abc"));
  {
    std::lock_guard<std::mutex> lock(fetchMu);
    EXPECT_EQ(fetched, 0);
  }
  // Another version is taken as before (its download fails here), and the list stays as it was.
  EXPECT_FALSE(offer("1.9.1", {"beta"}));
  EXPECT_TRUE(logs.Has("WARNING", "Detected out of date config module 2.0.0.abc"));
  {
    std::lock_guard<std::mutex> lock(fetchMu);
    EXPECT_EQ(fetched, 1);
  }
  // The file keeps its exact bytes, padding included, after being read.
  EXPECT_EQ(testsupport::ReadFile(tmp.File("rejected-versions")), "0.1\n  1.9.0 \r\n\n");
  // Removed from the list by the operator: offered again, it is taken.
  testsupport::WriteFile(tmp.File("rejected-versions"), "0.1\n");
  // After the operator's edit 1.9.0 is fetched without a restart, and it fails on the 404.
  EXPECT_FALSE(offer("1.9.0", {"beta"}));
  std::lock_guard<std::mutex> lock(fetchMu);
  EXPECT_EQ(fetched, 2);
}
#endif  // CORVANTIS_TEST_SERVERS

}  // namespace
}  // namespace corvantis::tessary::overlord
