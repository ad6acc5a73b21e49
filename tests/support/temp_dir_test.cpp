#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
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

// The directory lies where it was asked for (the system's temporary directory, or another one such as
// a second file system's) and is gone once its holder is, also when the test left by a failure.
TEST(TempDirTest, LiesWhereAskedAndIsRemovedWhenItsHolderEnds) {
  TempDir base;
  const struct {
    const char* name;
    fs::path under;
    std::function<std::unique_ptr<TempDir>()> make;
  } cases[] = {
      {"the default", fs::temp_directory_path(), [] { return std::make_unique<TempDir>(); }},
      {"a given directory", base.path(), [&] { return std::make_unique<TempDir>(base.path()); }},
  };
  for (const auto& c : cases) {
    std::string path;
    try {
      auto dir = c.make();
      path = dir->str();
      EXPECT_EQ(dir->path().parent_path(), c.under) << c.name;
      EXPECT_TRUE(fs::is_directory(path)) << c.name;
      WriteFile(dir->File("f"), "x");
      throw std::runtime_error("a failing test");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(path.empty()) << c.name;
    EXPECT_FALSE(fs::exists(path)) << c.name;
  }
  EXPECT_THROW(TempDir(base.path() / "missing"), std::runtime_error);
}

}  // namespace
}  // namespace corvantis::testsupport
