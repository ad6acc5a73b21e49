// The service host: the order of status reports and body calls, control requests, and the service
// manager's side: on POSIX through a real notification socket, on Windows through the real service
// control manager (a service registered, started, queried, stopped and deleted with sc).
#include "base/svc/svc.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/descriptors.h"
#include "common/platform/environment.h"
#include "common/platform/process.h"
#include "common/platform/service.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#if !defined(_WIN32)
#include "support/datagram.h"
#endif

namespace corvantis::base::svc {
namespace {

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

TEST(DeliverServiceControlTest, WithoutARunningServiceThereIsNoHandler) {
  for (uint32_t code : {1u, 4u, 5u}) EXPECT_FALSE(platform::DeliverServiceControl(code)) << code;
}

// A start from the test's own console: the body runs in the console, and the service manager's
// dispatcher is never asked (from a console it would fail, under Wine only after 10 s).
TEST(ConsoleModeTest, AnInteractiveStartRunsTheBodyInTheConsole) {
  (void)platform::UnsetEnv("INVOCATION_ID");
  ASSERT_EQ(platform::IsInteractiveSession(), true);
  LogCapture logs(6, "base");
  FakeBody body;
  body.release.Raise();
  body.shutdown.Raise();
  const Status run = svc::Run(body);
  EXPECT_TRUE(run.has_value()) << run.error().text();
  EXPECT_EQ(body.Calls(), (std::vector<std::string>{"Start", "Wait"}));
  EXPECT_EQ(logs.Messages("INFO"),
            (std::vector<std::string>{"starting base service", "base service stopped"}));
}

#if !defined(_WIN32)
using testsupport::DatagramSocket;

// Run as the service manager would start it: INVOCATION_ID set, NOTIFY_SOCKET naming the test's socket.
class ServiceModeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)platform::SetEnv("INVOCATION_ID", "0123456789abcdef0123456789abcdef");
    (void)platform::UnsetEnv("WATCHDOG_USEC");
    (void)platform::UnsetEnv("WATCHDOG_PID");
  }
  void TearDown() override {
    for (const char* v : {"INVOCATION_ID", "NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"})
      (void)platform::UnsetEnv(v);
  }
  TempDir dir_;
  LogCapture logs_{6, "base"};
};

TEST_F(ServiceModeTest, StatesReachTheServiceManagerInOrder) {
  const std::string names[] = {dir_.File("notify.sock"),
                               "@corvantis-svc-test-" + std::to_string(platform::CurrentPid())};
  for (const std::string& name : names) {
    DatagramSocket manager(name);
    (void)platform::SetEnv("NOTIFY_SOCKET", name);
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
  (void)platform::SetEnv("NOTIFY_SOCKET", manager.path());
  (void)platform::SetEnv("WATCHDOG_USEC", "40000");  // pings every 20ms
  (void)platform::SetEnv("WATCHDOG_PID", std::to_string(platform::CurrentPid()));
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
      (void)platform::SetEnv("NOTIFY_SOCKET", c.value);
    } else {
      (void)platform::UnsetEnv("NOTIFY_SOCKET");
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
  (void)platform::UnsetEnv("INVOCATION_ID");
  DatagramSocket manager(dir_.File("notify.sock"));
  (void)platform::SetEnv("NOTIFY_SOCKET", manager.path());
  FakeBody body;
  body.release.Raise();
  body.shutdown.Raise();
  EXPECT_TRUE(svc::Run(body).has_value());
  EXPECT_EQ(body.Calls(), (std::vector<std::string>{"Start", "Wait"}));
  EXPECT_EQ(manager.Recv(std::chrono::milliseconds(100)), std::nullopt);
}

TEST_F(ServiceModeTest, ControlRequestsReachTheHandlerThroughTheControlHandler) {
  DatagramSocket manager(dir_.File("notify.sock"));
  (void)platform::SetEnv("NOTIFY_SOCKET", manager.path());
  for (uint32_t stop : {1u, 5u}) {
    FakeBody body;
    body.release.Raise();
    Status run;
    std::thread host([&] { run = svc::Run(body); });
    EXPECT_EQ(manager.Recv(), "STATUS=starting");
    EXPECT_EQ(manager.Recv(), "READY=1");
    // Interrogate repeats the running state, which the manager has already been told; pause is not
    // accepted and only logged; stop and shutdown stop the body.
    for (uint32_t code : {4u, 2u, stop}) EXPECT_TRUE(platform::DeliverServiceControl(code)) << code;
    EXPECT_EQ(manager.Recv(), "STOPPING=1") << stop;
    host.join();
    EXPECT_TRUE(run.has_value());
    EXPECT_EQ(body.Calls(), (std::vector<std::string>{"Start", "Stop", "Wait"})) << stop;
    EXPECT_TRUE(logs_.Has("ERROR", "unexpected control request #2"));
    EXPECT_FALSE(platform::DeliverServiceControl(stop));  // the run has ended
  }
}

// Requests that come while the body starts wait for the running report: a stop is handled after it, an
// interrogation (which would report the start pending state again) is left to the manager.
TEST_F(ServiceModeTest, RequestsDuringTheStartWaitForTheRunningReport) {
  DatagramSocket manager(dir_.File("notify.sock"));
  (void)platform::SetEnv("NOTIFY_SOCKET", manager.path());
  FakeBody body;
  Status run;
  std::thread host([&] { run = svc::Run(body); });
  EXPECT_EQ(manager.Recv(), "STATUS=starting");
  EXPECT_TRUE(platform::DeliverServiceControl(4));
  EXPECT_TRUE(platform::DeliverServiceControl(1));
  body.release.Raise();
  EXPECT_EQ(manager.Recv(), "READY=1");
  EXPECT_EQ(manager.Recv(), "STOPPING=1");
  host.join();
  EXPECT_TRUE(run.has_value());
  EXPECT_EQ(manager.Recv(std::chrono::milliseconds(0)), std::nullopt);
  EXPECT_EQ(body.Calls(), (std::vector<std::string>{"Start", "Stop", "Wait"}));
}

#endif

#if defined(_WIN32)
// sc's exit status and standard output.
struct ScResult {
  int code = -1;
  std::string out;
};

ScResult Sc(const std::vector<std::string>& args) {
  ScResult result;
  auto pipe = platform::NewPipe();
  if (!pipe) return result;
  auto sc = platform::Process::Start(
      {.Path = "C:\\windows\\system32\\sc.exe", .Args = args, .Stdout = pipe->Write->Fd()});
  (void)pipe->Write->Close();
  if (!sc) return result;
  char buf[4096];
  while (auto n = pipe->Read->Read(buf, sizeof buf)) {
    if (*n == 0) break;
    result.out.append(buf, *n);
  }
  auto ended = (*sc)->Wait();
  result.code = ended ? ended->Code : -1;
  return result;
}

// The number after "<field> :" in sc's query output ("STATE : 4 RUNNING"), or -1.
long QueryField(const std::string& out, const std::string& field) {
  const size_t at = out.find(field);
  if (at == std::string::npos) return -1;
  const size_t colon = out.find(':', at);
  if (colon == std::string::npos) return -1;
  return std::strtol(out.c_str() + colon + 1, nullptr, 10);
}

// The messages of a log file's lines, in order ("=> base [INFO]: date time file.cpp:12: message").
std::vector<std::string> LogMessages(const std::string& path) {
  std::vector<std::string> messages;
  std::string text = testsupport::ReadFile(path);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    const size_t source = line.find(".cpp:");
    const size_t colon = source == std::string::npos ? source : line.find(": ", source);
    if (colon != std::string::npos) messages.push_back(line.substr(colon + 2));
    start = end + 1;
  }
  return messages;
}

// The service svc_test_service (next to this test) registered under the real service control manager
// of the suite's Wine prefix (or of the Windows machine), and deleted again at the end.
class ServiceManagerTest : public ::testing::Test {
 protected:
  void TearDown() override {
    (void)Sc({"stop", name_});
    (void)Sc({"delete", name_});
  }

  // Registers the service with `args` after its path; starting it is left to the test.
  void Create(const std::string& args) {
    auto self = platform::ExecutablePath();
    ASSERT_TRUE(self.has_value());
    const std::string exe = (std::filesystem::path(*self).parent_path() / "svc_test_service.exe").string();
    const ScResult created = Sc({"create", name_, "binPath=", exe + " " + args, "start=", "demand"});
    ASSERT_EQ(created.code, 0) << created.out;
  }

  // Polls the service's state until it is `state` with the exit code `exitCode`: true when that came
  // within 20 s. The manager reports stop requests done before the service has stopped, so only the
  // state it reports tells.
  bool AwaitState(long state, long exitCode = 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    do {
      const ScResult query = Sc({"query", name_});
      last_ = query.out;
      if (QueryField(query.out, "STATE") == state && QueryField(query.out, "WIN32_EXIT_CODE") == exitCode)
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the next poll
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
  }

  TempDir dir_;
  const std::string log_ = dir_.File("service.log");
  const std::string name_ = "CorvantisSvcTest" + std::to_string(platform::CurrentPid());
  std::string last_;  // the last query's output
};

TEST_F(ServiceManagerTest, StartRunsTheBodyAndStopEndsIt) {
  Create(log_);
  const ScResult started = Sc({"start", name_});
  ASSERT_EQ(started.code, 0) << started.out;
  ASSERT_TRUE(AwaitState(4)) << last_;  // running
  const ScResult stopped = Sc({"stop", name_});
  ASSERT_EQ(stopped.code, 0) << stopped.out;
  ASSERT_TRUE(AwaitState(1)) << last_;  // stopped, with exit code 0
  ASSERT_EQ(Sc({"delete", name_}).code, 0);
  EXPECT_NE(Sc({"query", name_}).code, 0);  // no such service any more

  // The process may still be on its way out after the last report: its last line comes after it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (LogMessages(log_).size() < 6 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the next look
  }
  EXPECT_EQ(LogMessages(log_),
            (std::vector<std::string>{"starting base service", "body Start", "body Stop", "body Wait",
                                      "base service stopped", "run ended ok"}));
}

// The manager cannot send the shutdown request under Wine (nor anywhere short of a system shutdown): the
// service hands it to its own control handler, the function registered with the manager.
TEST_F(ServiceManagerTest, TheShutdownRequestStopsTheService) {
  Create(log_ + " shutdown");
  const ScResult started = Sc({"start", name_});
  ASSERT_EQ(started.code, 0) << started.out;
  ASSERT_TRUE(AwaitState(1)) << last_;  // stopped by the request alone, with exit code 0

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (LogMessages(log_).size() < 7 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the next look
  }
  EXPECT_EQ(LogMessages(log_),
            (std::vector<std::string>{"starting base service", "body Start", "shutdown delivered true",
                                      "body Stop", "body Wait", "base service stopped", "run ended ok"}));
}
#endif
}  // namespace
}  // namespace corvantis::base::svc
