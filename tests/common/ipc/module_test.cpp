// The pipe protocol against real module processes (the echo module of tests/support/modules), and the
// process layer that starts them.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/ipc/pipes.h"
#include "common/platform/descriptors.h"
#include "common/platform/environment.h"
#include "common/platform/process.h"
#include "pipes_test_peer.h"
#include "support/capture_fd.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "test_support.h"

namespace corvantis::ipc {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::FastOptions;
using testing::Next;
using testing::Received;
using testing::WithSettings;
using testsupport::CaptureFd;
using testsupport::LogCapture;

using ModuleTest = testing::PipeTest;
using ProcessTest = testing::PipeTest;

// A running echo module wired the way the supervisor wires a module.
struct Running {
  std::unique_ptr<platform::Process> process;
  std::shared_ptr<Pipes> pipes;

  sync::Chan<ProtocolMessage>& channel() { return *pipes->Channel(); }
};

Running StartEcho(std::vector<std::string> args) {
  auto toModule = platform::NewPipe();
  auto fromModule = platform::NewPipe();
  EXPECT_TRUE(toModule && fromModule);
  Running r;
  r.pipes = Pipes::NewPipes("echo-module", fromModule->Read, toModule->Write, true, FastOptions());
  auto process = platform::Process::Start({.Path = ECHO_MODULE_PATH,
                                           .Args = std::move(args),
                                           .Stdin = toModule->Read->Fd(),
                                           .Stdout = fromModule->Write->Fd()});
  // The child's ends: only its copies may stay open, so that its exit ends our reading.
  (void)toModule->Read->Close();
  (void)fromModule->Write->Close();
  EXPECT_TRUE(process) << process.error().text();
  if (process) r.process = std::move(*process);
  return r;
}

ProtocolMessage Command(ordered_json settings) { return WithSettings(std::move(settings)); }

TEST_F(ModuleTest, InitialMessageEchoFreeTextAndStopOnEndOfInput) {
  LogCapture logs;
  CaptureFd out(platform::kStdoutFd);
  Running m = StartEcho({"--greet", "hello from the module"});
  ProtocolMessage initial;
  initial.Registration =
      RegistrationData{"tok", "agent-1", "sys-1", datetime::Time::FromUnix(1'800'000'000, 0)};
  initial.Config = conf::Config();
  initial.Config->Account = "acc";
  initial.Settings = ordered_json::object({{"interval", 5}});
  ASSERT_TRUE(m.pipes->Send(initial));
  Received echo = Next(m.channel());
  ASSERT_EQ(echo.what, Received::kMessage);
  EXPECT_TRUE(echo.message.HasInitialData());
  EXPECT_EQ(echo.message.Registration, initial.Registration);
  EXPECT_EQ(echo.message.Config->Account, "acc");
  EXPECT_EQ(echo.message.Settings.dump(), R"({"interval":5})");

  ASSERT_TRUE(m.pipes->Send(Command({{"command", "print"}, {"text", "free text line"}})));
  ASSERT_TRUE(m.pipes->Close());  // the request to stop
  EXPECT_EQ(Next(m.channel()).what, Received::kEnded) << "free text puts nothing on the queue";
  auto state = m.process->Wait();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->String(), "exit status 0");
  EXPECT_EQ(out.Text(), "hello from the module\nfree text line\n");
}

TEST_F(ModuleTest, LinesFromAChildProcess) {
  LogCapture logs;
  Running m = StartEcho({});
  const std::string prefix(messagePrefix);
  ASSERT_TRUE(m.pipes->Send(Command({{"command", "raw"}, {"text", prefix + "\n"}})));
  ASSERT_TRUE(m.pipes->Send(Command(
      {{"command", "raw"}, {"text", prefix + "eyJoZWFydGJlYXQiOnRydWUsInNldHRpbmdzIjp7ImsiOjF9fQ==\r\n"}})));
  const std::string big(10 << 20, 'z');
  ASSERT_TRUE(m.pipes->Send(WithSettings({{"blob", big}})));

  Received lower = Next(m.channel());
  ASSERT_EQ(lower.what, Received::kMessage);
  EXPECT_TRUE(lower.message.Heartbeat) << "lower-case keys and CR LF";
  EXPECT_EQ(lower.message.Settings.dump(), R"({"k":1})");
  EXPECT_TRUE(logs.Has("WARNING", "Garbled message in protocol echo-module [10]"));
  Received echo = Next(m.channel());
  ASSERT_EQ(echo.what, Received::kMessage);
  EXPECT_EQ(echo.message.Settings["blob"].get_ref<const std::string&>(), big) << "a 10 MiB line both ways";
  ASSERT_TRUE(m.pipes->Close());
  EXPECT_EQ(Next(m.channel()).what, Received::kEnded);
}

TEST_F(ModuleTest, QueueDeliversWhatIsLeftAfterTheChildHasExited) {
  LogCapture logs;
  Running m = StartEcho({});
  constexpr int kCount = 40;  // more than the queue holds: the rest waits in the pipe
  ASSERT_TRUE(m.pipes->Send(Command({{"command", "burst"}, {"count", kCount}})));
  ASSERT_TRUE(m.pipes->Send(Command({{"command", "exit"}, {"code", 7}})));
  auto state = m.process->Wait();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->Code, 7);
  for (int i = 0; i < kCount; ++i) {
    Received r = Next(m.channel());
    ASSERT_EQ(r.what, Received::kMessage) << i;
    EXPECT_EQ(r.message.Settings["seq"], i);
  }
  EXPECT_EQ(Next(m.channel()).what, Received::kEnded);
  EXPECT_TRUE(logs.Has("DEBUG", "Reader got EOF echo-module EOF"));
}

TEST_F(ModuleTest, WritingToAnExitedChildIsIgnored) {
  LogCapture logs;
  Running m = StartEcho({"--exit-at-start", "0"});
  ASSERT_TRUE(m.process->Wait());
  EXPECT_EQ(Next(m.channel()).what, Received::kEnded);
  ProtocolMessage heartbeat;
  heartbeat.Heartbeat = true;
  EXPECT_TRUE(m.pipes->Send(heartbeat));
  EXPECT_TRUE(logs.Has("TRACE", "Broken pipe. module has died. Ignoring failure."));
  EXPECT_TRUE(m.pipes->Close()) << "our write end was still open";
  // Still here: the write did not end this process.
}

TEST_F(ProcessTest, ChildGetsArgumentsEnvironmentOnlyItsDescriptorsAndCleanSignals) {
  LogCapture logs;
  std::optional<CaptureFd> out(platform::kStdoutFd);
  ASSERT_TRUE(platform::SetEnv("CORVANTIS_TEST_VALUE", "from-the-agent"));
  auto other = platform::NewPipe();  // an unrelated pipe the child must not inherit
  ASSERT_TRUE(other);
  sigset_t usr1, old;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &usr1, &old), 0);
  Running m = StartEcho({"--report", "two words", "x"});
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(m.pipes->Close());
  EXPECT_EQ(Next(m.channel()).what, Received::kEnded);
  ASSERT_TRUE(m.process->Wait());
  const std::string text = out->Text();
  out.reset();  // failures below are reported on standard output

  EXPECT_NE(text.find("args=--report two words x\n"), std::string::npos) << text;
  EXPECT_NE(text.find("env=from-the-agent\n"), std::string::npos) << text;
  EXPECT_NE(text.find("sigblk=0000000000000000\n"), std::string::npos) << text;
  // Ignored in the child: nothing but the two real-time signals the C library keeps for its threads
  // (32 and 33), which the system's spawn code leaves ignored and every program linked with the C
  // library takes over at its start. SIGPIPE, ignored here, is back at its default there.
  const size_t ignAt = text.find("sigign=");
  ASSERT_NE(ignAt, std::string::npos) << text;
  const unsigned long long ignored = std::stoull(text.substr(ignAt + 7, 16), nullptr, 16);
  EXPECT_EQ(ignored & ~0x180000000ULL, 0u) << text;
  const size_t fdsAt = text.find("fds=");
  ASSERT_NE(fdsAt, std::string::npos);
  const std::string fds = " " + text.substr(fdsAt + 4, text.find('\n', fdsAt) - fdsAt - 4) + " ";
  for (int fd : {other->Read->Fd(), other->Write->Fd(), PipesTestPeer::Read(*m.pipes)->Fd(),
                 PipesTestPeer::Write(*m.pipes)->Fd()}) {
    EXPECT_EQ(fds.find(" " + std::to_string(fd) + " "), std::string::npos)
        << "inherited " << fd << ":" << fds;
  }
}

TEST_F(ProcessTest, StartFailuresAreReportedToTheCaller) {
  testsupport::TempDir dir;
  testsupport::WriteFile(dir.path() / "plain", "not a program");
  struct Case {
    std::string path;
    std::string text;
  };
  const std::vector<Case> cases = {
      {dir.File("missing"), "start " + dir.File("missing") + ": no such file or directory"},
      {dir.File("plain"), "start " + dir.File("plain") + ": permission denied"},
      {dir.str(), "start " + dir.str() + ": permission denied"},
  };
  for (const Case& c : cases) {
    auto p = platform::Process::Start({.Path = c.path});
    ASSERT_FALSE(p) << c.path;
    EXPECT_EQ(p.error().text(), c.text);
  }
}

TEST_F(ProcessTest, KillWaitAndReaping) {
  auto toModule = platform::NewPipe();
  ASSERT_TRUE(toModule);
  auto started = platform::Process::Start({.Path = ECHO_MODULE_PATH, .Stdin = toModule->Read->Fd()});
  ASSERT_TRUE(started);
  platform::Process& p = **started;
  const int pid = p.Pid();

  // Two tasks wait at once; one kill ends the child; both see the same end.
  std::vector<std::string> seen(2);
  {
    std::vector<std::jthread> waiters;
    for (auto& s : seen) {
      waiters.emplace_back([&p, &s] {
        auto st = p.Wait();
        s = st ? st->String() : st.error().text();
      });
    }
    ASSERT_TRUE(p.Kill());
  }
  EXPECT_EQ(seen, std::vector<std::string>(2, "signal: killed"));
  auto again = p.Wait();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Signal, SIGKILL);
  auto kill = p.Kill();
  ASSERT_FALSE(kill);
  EXPECT_EQ(kill.error().text(), "process already finished");
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD) << "already reaped";
}

TEST_F(ProcessTest, DroppedChildIsKilledAndReaped) {
  auto toModule = platform::NewPipe();
  ASSERT_TRUE(toModule);
  int pid = 0;
  {
    auto started = platform::Process::Start({.Path = ECHO_MODULE_PATH, .Stdin = toModule->Read->Fd()});
    ASSERT_TRUE(started);
    pid = (*started)->Pid();
  }
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The state letter of process `pid` in /proc ('R', 'S', 'Z', ...), or 0 when there is no such process.
char ProcessState(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  const auto close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// A shell that starts a sleeping grandchild holding the shell's output, prints the grandchild's id and
// waits for its input to end.
TEST_F(ProcessTest, AChildInAGroupOfItsOwnTakesWhatItStartedWithItWhenItEnds) {
  for (const bool ownGroup : {false, true}) {
    SCOPED_TRACE(ownGroup ? "own group" : "parent's group");
    auto input = platform::NewPipe();
    auto output = platform::NewPipe();
    ASSERT_TRUE(input && output);
    auto started = platform::Process::Start({.Path = "/bin/sh",
                                             .Args = {"-c", "sleep 300 & echo $!; read x; exit 0"},
                                             .Stdin = input->Read->Fd(),
                                             .Stdout = output->Write->Fd(),
                                             .OwnGroup = ownGroup});
    (void)input->Read->Close();
    (void)output->Write->Close();
    ASSERT_TRUE(started) << started.error().text();
    platform::Process& shell = **started;
    EXPECT_EQ(getpgid(shell.Pid()) == shell.Pid(), ownGroup);

    std::string line;
    char c = 0;
    while (line.find('\n') == std::string::npos) {
      auto n = output->Read->Read(&c, 1);
      ASSERT_TRUE(n && *n == 1);
      line += c;
    }
    const int grandchild = std::stoi(line);
    EXPECT_FALSE(shell.TryWait()) << "still waiting for its input";

    ASSERT_TRUE(input->Write->Close());  // the shell's read ends, and so does the shell
    auto ended = shell.Wait();
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->String(), "exit status 0");
    auto again = shell.TryWait();
    ASSERT_TRUE(again && *again);
    EXPECT_EQ((*again)->String(), "exit status 0");
    EXPECT_EQ(shell.KilledLeftovers(), ownGroup);

    if (!ownGroup) {
      // Left behind, and still holding the output open.
      EXPECT_NE(ProcessState(grandchild), 0);
      EXPECT_NE(ProcessState(grandchild), 'Z');
      ::kill(grandchild, SIGKILL);
    }
    // Once the grandchild is gone nothing holds the output: the read ends.
    auto end = output->Read->Read(&c, 1);
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 0u);
  }
  // A child in a group of its own that leaves nothing behind has no leftovers to report.
  auto alone = platform::Process::Start({.Path = "/bin/sh", .Args = {"-c", "exit 0"}, .OwnGroup = true});
  ASSERT_TRUE(alone);
  ASSERT_TRUE((*alone)->Wait());
  EXPECT_FALSE((*alone)->KilledLeftovers());
}

TEST_F(ProcessTest, TryWaitReapsAChildThatHasEndedAndLeavesARunningOneAlone) {
  auto input = platform::NewPipe();
  ASSERT_TRUE(input);
  auto started = platform::Process::Start({.Path = ECHO_MODULE_PATH, .Stdin = input->Read->Fd()});
  (void)input->Read->Close();
  ASSERT_TRUE(started);
  platform::Process& p = **started;
  EXPECT_FALSE(p.TryWait());
  ASSERT_TRUE(p.Kill());
  // Without waiting for it in any other way: the end shows once the kill has landed.
  siginfo_t info{};
  ASSERT_EQ(waitid(P_PID, static_cast<id_t>(p.Pid()), &info, WEXITED | WNOWAIT), 0);
  auto ended = p.TryWait();
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->String(), "signal: killed");
  EXPECT_EQ(waitpid(p.Pid(), nullptr, WNOHANG), -1) << "reaped";
  auto waited = p.Wait();
  ASSERT_TRUE(waited);
  EXPECT_EQ(waited->Signal, SIGKILL);
}

}  // namespace
}  // namespace corvantis::ipc
