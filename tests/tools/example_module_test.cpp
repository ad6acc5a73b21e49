// The example module as the agent runs it: a real process on real pipes, the test playing the agent,
// posting its samples to the intake simulator.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/ipc/pipes.h"
#include "common/ipc/test_support.h"
#include "common/platform/descriptors.h"
#include "common/platform/process.h"
#include "intake-sim/intake_sim.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace corvantis::intakesim {
namespace {

using namespace std::chrono_literals;
using ipc::testing::Next;
using ipc::testing::Received;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr char kAccount[] = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr char kKey[] = "sim-test-key-0123456789abcdef";
constexpr char kAgent[] = "agent-under-test";

// One intake simulator whose accepted samples can be awaited.
struct Intake {
  explicit Intake(const std::string& scenarioFile) {
    auto started = IntakeSim::Start({.scenarioFile = scenarioFile, .onSample = [this](int status) {
                                       (void)(status == 200 ? samples : refused).TrySend(status);
                                     }});
    EXPECT_TRUE(started) << started.error().text();
    if (started) sim = std::move(*started);
  }

  // The next sample accepted from now on, or null when none came within the limit.
  json NextSample() {
    std::optional<int> got;
    sync::Select sel;
    sel.Recv(samples, got);
    sel.Timeout(20s);
    if (sel.Wait() == sync::Select::kTimedOut) return nullptr;
    return sim->StatusJson()["samples"]["latest"][0]["sample"];
  }

  // Waits for a refused sample; false when none came within the limit.
  bool Refused() {
    std::optional<int> got;
    sync::Select sel;
    sel.Recv(refused, got);
    sel.Timeout(20s);
    return sel.Wait() != sync::Select::kTimedOut;
  }

  // Forgets samples that arrived before now.
  void Drain() {
    while (samples.TryRecv()) {
    }
  }

  sync::Chan<int> samples{64};
  sync::Chan<int> refused{64};
  std::unique_ptr<IntakeSim> sim;
};

class ExampleModuleTest : public ipc::testing::PipeTest {
 protected:
  void SetUp() override {
    PipeTest::SetUp();
    testsupport::WriteFile(dir_.File("scenario.json"), json{{"account", kAccount}, {"apiKey", kKey}}.dump());
    a_ = std::make_unique<Intake>(dir_.File("scenario.json"));
    b_ = std::make_unique<Intake>(dir_.File("scenario.json"));
    auto toModule = platform::NewPipe();
    auto fromModule = platform::NewPipe();
    ASSERT_TRUE(toModule && fromModule);
    pipes_ = ipc::Pipes::NewPipes("example-module", fromModule->Read, toModule->Write, true,
                                  ipc::testing::FastOptions());
    // The agent's flags, which the module accepts and does not need.
    auto process = platform::Process::Start({.Path = EXAMPLE_MODULE_PATH,
                                             .Args = {"-log", "stdout", "-verbose", "4", "-datadir",
                                                      dir_.str(), "-config", dir_.File("agent.ini")},
                                             .Stdin = toModule->Read->Fd(),
                                             .Stdout = fromModule->Write->Fd()});
    (void)toModule->Read->Close();
    (void)fromModule->Write->Close();
    ASSERT_TRUE(process) << process.error().text();
    process_ = std::move(*process);
  }

  void TearDown() override {
    if (process_) (void)process_->Kill();
  }

  conf::Config ConfigFor(const Intake& intake) const {
    conf::Config c;
    c.Account = kAccount;
    c.Key = kKey;
    c.Intake = intake.sim->IntakeUrl();
    return c;
  }

  ipc::RegistrationData Registration(std::string token) const {
    return {std::move(token), kAgent, "sys-1", datetime::Time::FromUnix(1'900'000'000, 0)};
  }

  std::string Token() { return TokenFor(*LoadScenario(dir_.File("scenario.json")), kAgent); }

  static std::vector<std::string> Figures(const json& sample) {
    std::vector<std::string> names;
    for (const auto& [name, value] : sample["figures"].items()) names.push_back(name);
    return names;
  }

  // The first sample from `intake` that reports exactly `figures`; samples already under way when a
  // change was sent may still show the earlier choice.
  json SampleWith(Intake& intake, const std::vector<std::string>& figures) {
    for (int i = 0; i < 20; ++i) {
      json s = intake.NextSample();
      if (s.is_null() || Figures(s) == figures) return s;
    }
    return nullptr;
  }

  testsupport::ScopedEnv noEc2_{"AWS_EC2_METADATA_DISABLED", "true"};
  testsupport::TempDir dir_;
  std::unique_ptr<Intake> a_, b_;
  std::shared_ptr<ipc::Pipes> pipes_;
  std::unique_ptr<platform::Process> process_;
};

TEST_F(ExampleModuleTest, PostsHostFiguresFollowsChangesAnswersHeartbeatsAndStopsAtEndOfInput) {
  ipc::ProtocolMessage initial;
  initial.Registration = Registration(Token());
  initial.Config = ConfigFor(*a_);
  initial.Settings = ordered_json{{"interval", 0.05}, {"collect", {"load", "memory", "disk"}}};
  ASSERT_TRUE(pipes_->Send(initial));

  const json first = a_->NextSample();
  ASSERT_FALSE(first.is_null()) << "no sample reached the intake";
  EXPECT_EQ(first["module"], "example");
  EXPECT_EQ(first["agent"], kAgent);
  EXPECT_EQ(first["systemId"], "sys-1");
  EXPECT_EQ(Figures(first), (std::vector<std::string>{"disk", "load", "memory"}));
  EXPECT_TRUE(first["figures"]["load"]["1m"].is_number());
  EXPECT_GT(first["figures"]["memory"]["totalBytes"].get<double>(), 0);
  EXPECT_GT(first["figures"]["disk"]["totalBytes"].get<double>(), 0);
  EXPECT_EQ(first["figures"]["disk"]["path"], "/");

  // A heartbeat is answered with a heartbeat.
  ipc::ProtocolMessage beat;
  beat.Heartbeat = true;
  ASSERT_TRUE(pipes_->Send(beat));
  Received answer = Next(*pipes_->Channel());
  ASSERT_EQ(answer.what, Received::kMessage);
  EXPECT_TRUE(answer.message.Heartbeat);

  // New settings (registration and settings, as the agent sends them) change what is collected.
  ipc::ProtocolMessage settings;
  settings.Registration = Registration(Token());
  settings.Settings = ordered_json{{"interval", 0.05}, {"collect", {"memory"}}};
  ASSERT_TRUE(pipes_->Send(settings));
  EXPECT_FALSE(SampleWith(*a_, {"memory"}).is_null());

  // A new configuration moves the samples to another intake.
  ipc::ProtocolMessage config;
  config.Config = ConfigFor(*b_);
  ASSERT_TRUE(pipes_->Send(config));
  EXPECT_FALSE(SampleWith(*b_, {"memory"}).is_null()) << "no sample reached the new intake";

  // A registration whose token the intake does not know gets the samples refused.
  ipc::ProtocolMessage stale;
  stale.Registration = Registration("not-the-token");
  stale.Settings = ordered_json{{"interval", 0.05}, {"collect", {"load"}}};
  ASSERT_TRUE(pipes_->Send(stale));
  // The sampler posts one sample at a time, so after the first refusal every sample carries the stale
  // token.
  ASSERT_TRUE(b_->Refused());
  b_->Drain();
  std::optional<int> none;
  sync::Select sel;
  sel.Recv(b_->samples, none);
  sel.Timeout(300ms);
  EXPECT_EQ(sel.Wait(), sync::Select::kTimedOut) << "a sample with a wrong token was accepted";

  // End of input: the module stops by itself, successfully.
  ASSERT_TRUE(pipes_->Close());
  auto state = process_->Wait();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->Success()) << state->String();
}

}  // namespace
}  // namespace corvantis::intakesim
