#include "common/platform/paths.h"

#include <gtest/gtest.h>

#include "common/platform/files.h"
#include "support/temp_dir.h"

namespace corvantis::platform {
namespace {

using testsupport::Native;

TEST(PathsTest, CleanPath) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},
      {".", "."},
      {"a//b", "a/b"},
      {"a/./b/", "a/b"},
      {"a/../b", "b"},
      {"../a", "../a"},
      {"a/../..", ".."},
      {"/../x", "/x"},
      {"/", "/"},
      {"//a//", "/a"},
      {"a/b/../../..", ".."},
      {"./a/.", "a"},
      {"/d/x/../y", "/d/y"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), Native(c.want)) << c.in;
}

TEST(PathsTest, JoinBaseDir) {
  EXPECT_EQ(JoinPath("/data", "modules", "m"), Native("/data/modules/m"));
  EXPECT_EQ(JoinPath("data/", "./modules"), Native("data/modules"));
  EXPECT_EQ(JoinPath("", "x"), "x");
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("/d", "/abs"), Native("/d/abs"));
  EXPECT_EQ(BaseName("/a/b/"), "b");
  EXPECT_EQ(BaseName("b"), "b");
  EXPECT_EQ(BaseName("/"), Native("/"));
  EXPECT_EQ(BaseName(""), ".");
  EXPECT_EQ(DirName("/a/b"), Native("/a"));
  EXPECT_EQ(DirName("b"), ".");
  EXPECT_EQ(DirName("/b"), Native("/"));
}

TEST(PathsTest, IsStrictlyWithin) {
  struct Case {
    std::string dir, path;
    bool want;
  } cases[] = {
      {"/d/x", "/d/x/a", true},    {"/d/x", "/d/x", false}, {"/d/x", "/d/xy", false}, {"/d/x", "/d", false},
      {"/d/x/", "/d/x/a/b", true}, {"/", "/a", true},       {"/", "/", false},        {".", "a", true},
      {".", "..", false},          {".", "../a", false},    {".", ".", false},        {"rel", "rel/a", true},
      {".", "..a", true},
  };
  for (const auto& c : cases) EXPECT_EQ(IsStrictlyWithin(c.dir, c.path), c.want) << c.dir << " " << c.path;
}

TEST(ModeTextTest, TypeLettersThenTriples) {
  struct Case {
    FileType type;
    unsigned mode;
    std::string want;
  } cases[] = {
      {FileType::kRegular, 0644, "-rw-r--r--"},     {FileType::kRegular, 0755, "-rwxr-xr-x"},
      {FileType::kDirectory, 0755, "drwxr-xr-x"},   {FileType::kDirectory, 01777, "dtrwxrwxrwx"},
      {FileType::kNamedPipe, 0600, "prw-------"},   {FileType::kSocket, 0777, "Srwxrwxrwx"},
      {FileType::kCharDevice, 0666, "Dcrw-rw-rw-"}, {FileType::kBlockDevice, 0660, "Drw-rw----"},
      {FileType::kSymlink, 0777, "Lrwxrwxrwx"},     {FileType::kRegular, 04755, "urwxr-xr-x"},
      {FileType::kRegular, 02755, "grwxr-xr-x"},    {FileType::kRegular, 0, "----------"},
  };
  for (const auto& c : cases) {
    FileInfo info;
    info.type = c.type;
    info.mode = c.mode;
    EXPECT_EQ(ModeText(info), c.want);
  }
}

}  // namespace
}  // namespace corvantis::platform
