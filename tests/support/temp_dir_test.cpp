#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace corvantis::testsupport {
namespace {

namespace fs = std::filesystem;

pid_t Start(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  EXPECT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0) << args[0];
  return pid;
}

// A process a test started and left running would keep the directory busy or fill it again while it is
// removed: the directory's end ends it first, whether it runs a program from there or works there.
TEST(TempDirTest, EndsWhatStillRunsInItAndLeavesNothing) {
  const struct {
    const char* name;
    std::function<pid_t(const TempDir&)> start;
  } cases[] = {
      {"a program copied into it",
       [](const TempDir& dir) {
         fs::copy_file("/bin/sleep", dir.File("sleep"));
         return Start({dir.File("sleep"), "600"});
       }},
      {"a program that keeps writing there",
       [](const TempDir& dir) {
         const pid_t pid =
             Start({"/bin/sh", "-c", "cd \"$0\" && while :; do mkdir -p a/b && : >a/b/c; done", dir.str()});
         while (pid > 0 && !fs::exists(dir.File("a/b/c")))
           std::this_thread::sleep_for(std::chrono::milliseconds(1));
         return pid;
       }},
  };
  for (const auto& c : cases) {
    std::string path;
    pid_t pid = -1;
    {
      TempDir dir;
      path = dir.str();
      pid = c.start(dir);
      ASSERT_GT(pid, 0) << c.name;
    }
    int wstatus = 0;
    const pid_t ended = waitpid(pid, &wstatus, WNOHANG);
    EXPECT_EQ(ended, pid) << c.name << ": still running after its directory was removed";
    if (ended != pid) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
    }
    EXPECT_FALSE(fs::exists(path)) << c.name;
  }
}

}  // namespace
}  // namespace corvantis::testsupport
