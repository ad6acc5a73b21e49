// The service host: the order of status reports and body calls, control requests, and the service
// manager's side through a real notification socket.
#include "base/svc/svc.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/datagram.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace corvantis::base::svc {
namespace {

using testsupport::DatagramSocket;
using testsupport::LogCapture;
using testsupport::TempDir;

// A body that records its calls; Start blocks until `release` is raised.
class FakeBody : public Service {
 public:
  std::string Name() const override { return "base"; }
  const sync::Signal& ShutdownChannel() const override { return shutdown; }
  void Start() override {
    release.Wait();
    record("Start");
  }
  void Stop() override {
    record("Stop");
    shutdown.Raise();
  }
  void Wait() override { record("Wait"); }
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> lock(mu);
    return calls;
  }

  sync::Signal shutdown;
  sync::Signal release;

 private:
  void record(std::string call) {
    std::lock_guard<std::mutex> lock(mu);
    calls.push_back(std::move(call));
  }
  mutable std::mutex mu;
  std::vector<std::string> calls;
};

constexpr ServiceStatus kStartPending{State::kStartPending, 0};
constexpr ServiceStatus kRunning{State::kRunning, kAcceptStop | kAcceptShutdown};
constexpr ServiceStatus kStopPending{State::kStopPending, 0};

// Execute on a task of its own, with the test on the runner's side of both queues.
struct Executing {
  explicit Executing(FakeBody& body) : handler(body) {
    task = std::thread([this] { result = handler.Execute({"base"}, requests, changes); });
  }
  ~Executing() { Join(); }
  std::pair<bool, uint32_t> Join() {
    if (task.joinable()) task.join();
    return result;
  }
  ServiceStatus Next() { return changes.Recv().value_or(ServiceStatus{}); }

  myservice handler;
  sync::Chan<ChangeRequest> requests{0};
  sync::Chan<ServiceStatus> changes{0};
  std::pair<bool, uint32_t> result{true, 99};
  std::thread task;
};

TEST(ExecuteTest, StopAndShutdownRequestsStopTheBodyOnlyAfterRunningIsReported) {
  for (Cmd cmd : {Cmd::kStop, Cmd::kShutdown}) {
    FakeBody body;
    {
      Executing run(body);
      EXPECT_EQ(run.Next(), kStartPending);
      // The request is offered while Start still runs; it can only be taken after the running report.
      std::thread sender([&] { run.requests.Send({cmd, kRunning}); });
      body.release.Raise();
      EXPECT_EQ(run.Next(), kRunning);
      EXPECT_EQ(run.Next(), kStopPending);
      sender.join();
    }
    EXPECT_EQ(body.Calls(), (std::vector<std::string>{"Start", "Stop", "Wait"}));
  }
}

TEST(ExecuteTest, TheBodysOwnShutdownEndsTheRunWithoutASecondStop) {
  FakeBody body;
  body.release.Raise();
  std::pair<bool, uint32_t> result;
  {
    Executing run(body);
    EXPECT_EQ(run.Next(), kStartPending);
    EXPECT_EQ(run.Next(), kRunning);
    body.shutdown.Raise();
    EXPECT_EQ(run.Next(), kStopPending);
    result = run.Join();
  }
  EXPECT_EQ(body.Calls(), (std::vector<std::string>{"Start", "Wait"}));
  EXPECT_EQ(result, (std::pair<bool, uint32_t>{false, 0}));
}

TEST(ExecuteTest, InterrogateIsAnsweredAndOtherRequestsAreLoggedAndIgnored) {
  LogCapture logs(6, "base");
  FakeBody body;
  body.release.Raise();
  {
    Executing run(body);
    EXPECT_EQ(run.Next(), kStartPending);
    EXPECT_EQ(run.Next(), kRunning);
    run.requests.Send({Cmd::kPause, kRunning});
    const ServiceStatus asked{State::kRunning, 12345};
    run.requests.Send({Cmd::kInterrogate, asked});
    EXPECT_EQ(run.Next(), asked);
    run.requests.Send({Cmd::kStop, kRunning});
    EXPECT_EQ(run.Next(), kStopPending);
  }
  EXPECT_TRUE(logs.Has("ERROR", "unexpected control request #2"));
  EXPECT_EQ(body.Calls(), (std::vector<std::string>{"Start", "Stop", "Wait"}));
}

// Run as the service manager would start it: INVOCATION_ID set, NOTIFY_SOCKET naming the test's socket.
class ServiceModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
    unsetenv("WATCHDOG_USEC");
    unsetenv("WATCHDOG_PID");
  }
  void TearDown() override {
    for (const char* v : {"INVOCATION_ID", "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) unsetenv(v);
  }
  TempDir dir_;
  LogCapture logs_{6, "base"};
};

TEST_F(ServiceModeTest, StatesReachTheServiceManagerInOrder) {
  const std::string names[] = {dir_.File("notify.sock"), "@corvantis-svc-test-" + std::to_string(getpid())};
  for (const std::string& name : names) {
    DatagramSocket manager(name);
    setenv("NOTIFY_SOCKET", name.c_str(), 1);
    FakeBody body;
    body.release.Raise();
    Status run;
    std::thread host([&] { run = svc::Run(body); });
    EXPECT_EQ(manager.Recv(), "STATUS=starting") << name;
    EXPECT_EQ(manager.Recv(), "READY=1") << name;
    body.Stop();  // as the shutdown-signal watcher does on the terminate signal
    EXPECT_EQ(manager.Recv(), "STOPPING=1") << name;
    host.join();
    EXPECT_TRUE(run.has_value()) << name;
    EXPECT_TRUE(logs_.Has("INFO", "starting base service"));
    EXPECT_TRUE(logs_.Has("INFO", "base service stopped"));
  }
}

TEST_F(ServiceModeTest, TheWatchdogIsPingedWhileTheBodyRuns) {
  DatagramSocket manager(dir_.File("notify.sock"));
  setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  setenv("WATCHDOG_USEC", "40000", 1);  // pings every 20ms
  setenv("WATCHDOG_PID", std::to_string(getpid()).c_str(), 1);
  FakeBody body;
  body.release.Raise();
  std::thread host([&] { (void)svc::Run(body); });
  std::vector<std::string> states;
  int pings = 0;
  while (pings < 3) {
    auto got = manager.Recv();
    ASSERT_TRUE(got.has_value());
    if (*got == "WATCHDOG=1") {
      ++pings;
    } else {
      states.push_back(*got);
    }
  }
  body.Stop();
  host.join();
  // Nothing is sent once the run has ended.
  while (auto got = manager.Recv(std::chrono::milliseconds(0))) {
    if (*got != "WATCHDOG=1") states.push_back(*got);
  }
  EXPECT_EQ(states, (std::vector<std::string>{"STATUS=starting", "READY=1", "STOPPING=1"}));
  EXPECT_EQ(manager.Recv(std::chrono::milliseconds(100)), std::nullopt);
}

TEST_F(ServiceModeTest, AnUnusableNotificationSocketFailsTheRunBeforeTheBodyStarts) {
  const std::string missing = dir_.File("missing.sock");
  const struct {
    const char* value;  // nullptr: unset
    std::string error;
  } cases[] = {
      {nullptr, "notify socket: NOTIFY_SOCKET is not set"},
      {missing.c_str(), "notify socket " + missing + ": connect: no such file or directory"},
      {"relative.sock", "notify socket relative.sock: address: invalid argument"},
  };
  for (const auto& c : cases) {
    if (c.value) {
      setenv("NOTIFY_SOCKET", c.value, 1);
    } else {
      unsetenv("NOTIFY_SOCKET");
    }
    FakeBody body;
    Status run = svc::Run(body);
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error().text(), c.error);
    EXPECT_TRUE(logs_.Has("ERROR", "base service failed: " + c.error));
    EXPECT_TRUE(body.Calls().empty());
  }
}

TEST_F(ServiceModeTest, AConsoleRunReportsNothing) {
  unsetenv("INVOCATION_ID");
  DatagramSocket manager(dir_.File("notify.sock"));
  setenv("NOTIFY_SOCKET", manager.path().c_str(), 1);
  FakeBody body;
  body.release.Raise();
  body.shutdown.Raise();
  EXPECT_TRUE(svc::Run(body).has_value());
  EXPECT_EQ(body.Calls(), (std::vector<std::string>{"Start", "Wait"}));
  EXPECT_EQ(manager.Recv(std::chrono::milliseconds(100)), std::nullopt);
}

}  // namespace
}  // namespace corvantis::base::svc
