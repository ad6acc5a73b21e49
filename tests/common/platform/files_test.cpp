#include "common/platform/files.h"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <filesystem>
#include <string>

#include "common/platform/host.h"
#include "support/temp_dir.h"

namespace corvantis::platform {
namespace {

TEST(StatForPoll, CarriesTheIdentityOfTheFileItLookedAt) {
  testsupport::TempDir dir;
  const std::string path = dir.File("agent.ini");
  testsupport::WriteFile(path, "a=1\n");
  // A whole second, which every platform's way of setting file times keeps exactly.
  const auto when = std::chrono::floor<std::chrono::seconds>(std::filesystem::last_write_time(path));
  std::filesystem::last_write_time(path, when);
  auto first = StatForPoll(path);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->identity, FileIdentity(path).value());

  // Another file of the same size and time renamed over it: only the identity tells them apart.
  const std::string other = dir.File("other.ini");
  testsupport::WriteFile(other, "b=2\n");
  std::filesystem::last_write_time(other, when);
  const std::string identityOfOther = FileIdentity(other).value();
  std::filesystem::rename(other, path);
  auto second = StatForPoll(path);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->size, first->size);
  EXPECT_EQ(second->mtimeNs, first->mtimeNs);
  EXPECT_EQ(second->identity, identityOfOther);
  EXPECT_NE(second->identity, first->identity);
}

// The base program runs a handed-off agent only when its file reads as executable: a program the
// system runs reads so (on Windows by its suffix, in any letter case), a data file does not.
TEST(Stat, ExecuteBitsSayWhetherTheSystemRunsTheFile) {
  testsupport::TempDir dir;
  const std::string suffix(kExeSuffix);
  std::string upper = suffix;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    std::string name;
    unsigned perm;
    bool executable;
  } cases[] = {{"corvantis-config" + suffix, 0755, true},
               {"CORVANTIS-CONFIG" + upper, 0755, true},
               {"exe-location", 0644, false},
               {"manifest.json", 0644, false}};
  for (const auto& c : cases) {
    const std::string path = dir.File(c.name);
    testsupport::WriteFile(path, "x");
    ASSERT_TRUE(Chmod(path, c.perm));
    auto info = Stat(path);
    ASSERT_TRUE(info) << c.name;
    EXPECT_EQ((info->mode & 0111) != 0, c.executable) << c.name << " reads as mode " << ModeText(*info);
  }
}

}  // namespace
}  // namespace corvantis::platform
