#include "support/temp_dir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/process.h"

namespace corvantis::testsupport {
namespace {

namespace fs = std::filesystem;

std::unique_ptr<platform::Process> Start(const std::string& path, std::vector<std::string> args) {
  auto started = platform::Process::Start({.Path = path, .Args = std::move(args)});
  EXPECT_TRUE(started) << path << ": " << started.error().text();
  return started ? std::move(*started) : nullptr;
}

// A process a test started and left running would keep the directory busy or fill it again while it is
// removed: the directory's end ends it first, whether it runs a program from there or works there.
TEST(TempDirTest, EndsWhatStillRunsInItAndLeavesNothing) {
  const struct {
    const char* name;
    std::function<std::unique_ptr<platform::Process>(const TempDir&)> start;
  } cases[] = {
    {"a program copied into it",
     [](const TempDir& dir) {
       const std::string copy = dir.File(fs::path(TEST_CHILD).filename().string());
       fs::copy_file(TEST_CHILD, copy);
       return Start(copy, {"sleep"});
     }},
#if !defined(_WIN32)
    // Windows tells no other process where another one works.
    {"a program that keeps writing there",
     [](const TempDir& dir) {
       auto child = Start(TEST_CHILD, {"write", dir.str()});
       while (child && !child->TryWait() && !fs::exists(dir.File("a/b/c")))
         std::this_thread::sleep_for(std::chrono::milliseconds(1));
       return child;
     }},
#endif
  };
  for (const auto& c : cases) {
    std::string path;
    std::unique_ptr<platform::Process> child;
    {
      TempDir dir;
      path = dir.str();
      child = c.start(dir);
      ASSERT_TRUE(child) << c.name;
    }
    EXPECT_TRUE(child->TryWait()) << c.name << ": still running after its directory was removed";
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
      // Compared with a separator at the end: Windows gives its temporary directory with one.
      EXPECT_EQ(dir->path().parent_path() / "", c.under / "") << c.name;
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
