#include "common/bootstrap/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "common/platform/signals.h"
#include "common/sync/signal.h"
#include "support/log_capture.h"

extern char** environ;

namespace corvantis::bootstrap {
namespace {

using namespace std::chrono_literals;

// The watcher test program, started with its standard input and output on pipes to this test.
class Child {
 public:
  explicit Child(const std::string& mode) {
    int in[2], out[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string path = SIGNAL_CHILD_PATH;
    char* argv[] = {path.data(), const_cast<char*>(mode.c_str()), nullptr};
    EXPECT_EQ(posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
  }
  ~Child() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (stdin_ >= 0) close(stdin_);
    close(stdout_);
  }

  // Reads the child's output until it contains `text` (true), it ends, or 10 s pass.
  bool WaitForOutput(const std::string& text) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (output_.find(text) == std::string::npos) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{stdout_, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
      char buf[4096];
      const ssize_t n = read(stdout_, buf, sizeof buf);
      if (n <= 0) return false;
      output_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }
  // Reads everything up to the end of the child's output, then reaps it and returns its wait status.
  int Wait() {
    while (WaitForOutput("\x01never")) {
    }
    int status = 0;
    EXPECT_EQ(waitpid(pid_, &status, 0), pid_);
    pid_ = -1;
    return status;
  }
  void Signal(int signo) { ASSERT_EQ(kill(pid_, signo), 0); }
  void CloseStdin() {
    close(stdin_);
    stdin_ = -1;
  }
  // How many lines end with `message`.
  int Count(const std::string& message) const {
    int n = 0;
    for (size_t at = 0; (at = output_.find(": " + message + "\n", at)) != std::string::npos; ++at) ++n;
    return n;
  }
  const std::string& Output() const { return output_; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  int stdout_ = -1;
  std::string output_;
};

const char kReady[] = ": Setting up signal handlers [interrupt terminated]\n";

TEST(SignalWatcherTest, FirstSignalStopsOnceAndTheProcessExitsByItsOwnPath) {
  struct Case {
    int signo;
    const char* received;
  } cases[] = {{SIGTERM, "Received signal terminated"}, {SIGINT, "Received signal interrupt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.received);
    Child child("signal");
    ASSERT_TRUE(child.WaitForOutput(kReady)) << child.Output();
    child.Signal(c.signo);
    const int status = child.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << child.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(child.Count(c.received), 1) << child.Output();
    EXPECT_EQ(child.Count("Removing signal handlers"), 1);
    EXPECT_EQ(child.Count("Stop called"), 1);
    EXPECT_EQ(child.Count("Exiting after stop calls: 1"), 1) << child.Output();
  }
}

// A terminate signal that comes while the program is still starting, before the watcher's task has run,
// waits for the watcher: it never ends the process the default way.
TEST(SignalWatcherTest, ASignalBeforeTheWatcherRunsStopsOnce) {
  for (const char* mode : {"raise-at-once", "raise-before-watch"}) {
    SCOPED_TRACE(mode);
    Child child(mode);
    const int status = child.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status) << "\n" << child.Output();
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(child.Count("Received signal terminated"), 1) << child.Output();
    EXPECT_EQ(child.Count("Exiting after stop calls: 1"), 1) << child.Output();
  }
}

TEST(SignalWatcherTest, KillSignalStopsWithoutAnySignal) {
  Child child("kill");
  const int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << child.Output();
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(child.Count("Removing signal handlers"), 1) << child.Output();
  EXPECT_EQ(child.Count("Exiting after stop calls: 1"), 1) << child.Output();
  EXPECT_EQ(child.Output().find("Received signal"), std::string::npos);
}

TEST(SignalWatcherTest, SecondInterruptEndsTheProcessTheDefaultWay) {
  Child child("stay");
  ASSERT_TRUE(child.WaitForOutput(kReady)) << child.Output();
  child.Signal(SIGINT);
  ASSERT_TRUE(child.WaitForOutput(": Staying until standard input ends\n")) << child.Output();
  child.Signal(SIGINT);
  const int status = child.Wait();
  ASSERT_TRUE(WIFSIGNALED(status)) << child.Output();
  EXPECT_EQ(WTERMSIG(status), SIGINT);
  EXPECT_EQ(child.Count("Stop called"), 1);
}

TEST(SignalWatcherTest, BrokenPipeIsAnErrorNotACrash) {
  Child child("pipe");
  const int status = child.Wait();
  ASSERT_TRUE(WIFEXITED(status)) << child.Output();
  EXPECT_EQ(child.Count("Write to a closed pipe failed with EPIPE: true"), 1) << child.Output();
}

// In this process: without onlyOne the watch keeps receiving signals until the kill signal.
TEST(SignalWatcherTest, HandleShutdownSignalsKeepsWatchingUntilKill) {
  testsupport::LogCapture logs;
  sync::Signal kill;
  Status result = Fail("not returned");
  std::thread watch([&] { result = handleShutdownSignals(false, kill); });
  ASSERT_TRUE(logs.WaitFor("DEBUG", "Setting up signal handlers [interrupt terminated]"));
  ASSERT_EQ(::kill(getpid(), SIGTERM), 0);
  ASSERT_TRUE(logs.WaitFor("INFO", "Received signal terminated"));
  ASSERT_EQ(::kill(getpid(), SIGINT), 0);
  ASSERT_TRUE(logs.WaitFor("INFO", "Received signal interrupt"));
  kill.Raise();
  watch.join();
  EXPECT_TRUE(result);
  platform::RestoreDefaultSignals();
}

}  // namespace
}  // namespace corvantis::bootstrap
