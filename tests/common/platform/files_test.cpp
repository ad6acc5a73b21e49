#include "common/platform/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace corvantis::platform
