#include "common/cio/cio.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace corvantis::cio {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

TEST(StringWriteTest, WritesThroughATemporaryFileAndRenames) {
  TempDir tmp;
  const std::string target = tmp.File("exe-location");
  WriteFile(target, "an older and longer text");
  ASSERT_TRUE(StringWrite("/new/exe", target, 0600));
  EXPECT_EQ(ReadFile(target), "/new/exe");
  EXPECT_FALSE(fs::exists(target + ".tmp"));
  EXPECT_EQ(fs::status(target).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(StringWriteTest, ReusesALeftoverTemporaryFile) {
  TempDir tmp;
  const std::string target = tmp.File("f");
  WriteFile(target + ".tmp", "left behind by a failed attempt, longer than the text");
  ASSERT_TRUE(StringWrite("short", target, 0644));
  EXPECT_EQ(ReadFile(target), "short");
  EXPECT_FALSE(fs::exists(target + ".tmp"));
}

TEST(StringWriteTest, CreatesAMissingDirectoryAndTriesOnceMore) {
  TempDir tmp;
  const std::string target = tmp.File("gone/deeper/exe-location");
  ASSERT_TRUE(StringWrite("text", target, 0644));
  EXPECT_EQ(ReadFile(target), "text");
  EXPECT_TRUE(fs::is_directory(tmp.File("gone/deeper")));
}

TEST(StringWriteTest, ReportsTheFirstFailureWhenTheDirectoryExists) {
  TempDir tmp;
  // The "directory" is a regular file: it exists, so no directory is made and the first error stands.
  WriteFile(tmp.File("plain"), "x");
  auto st = StringWrite("text", tmp.File("plain/target"), 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + tmp.File("plain/target.tmp") + ": not a directory");
  // The target names a directory: the rename fails after the temporary file was written.
  fs::create_directory(tmp.File("dir"));
  WriteFile(tmp.File("dir/inner"), "keeps the directory non-empty");
  st = StringWrite("text", tmp.File("dir"), 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "rename " + tmp.File("dir.tmp") + " " + tmp.File("dir") + ": is a directory");
  EXPECT_EQ(ReadFile(tmp.File("dir.tmp")), "text");
}

TEST(StringWriteTest, ReportsTheFirstFailureWhenTheDirectoryCannotBeMade) {
  TempDir tmp;
  WriteFile(tmp.File("plain"), "x");
  auto st = StringWrite("text", tmp.File("plain/sub/target"), 0644);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + tmp.File("plain/sub/target.tmp") + ": not a directory");
}

TEST(StringReadTruncatedTest, OneBoundedRead) {
  TempDir tmp;
  struct Case {
    std::string content;
    size_t length;
    std::string want;
  } cases[] = {
      {"/path/to/exe\n", 4096, "/path/to/exe\n"},
      {"abcdef", 6, "abcdef"},
      {"abcdef", 4, "abcd"},
      {"", 4096, ""},
      {"abc", 0, ""},
      {std::string(10000, 'x'), 4096, std::string(4096, 'x')},
  };
  for (const auto& c : cases) {
    WriteFile(tmp.File("f"), c.content);
    auto got = StringReadTruncated(tmp.File("f"), c.length);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want) << c.content.size() << " " << c.length;
  }
}

TEST(StringReadTruncatedTest, Errors) {
  TempDir tmp;
  auto missing = StringReadTruncated(tmp.File("missing"), 10);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + tmp.File("missing") + ": no such file or directory");
  EXPECT_TRUE(missing.error().Is(ErrorKind::kNotFound));
  auto dir = StringReadTruncated(tmp.str(), 10);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().text(), "read " + tmp.str() + ": is a directory");
}

TEST(LinkOrCopyFileTest, HardLinksWhenItCan) {
  TempDir tmp;
  WriteFile(tmp.File("src"), "program");
  ASSERT_TRUE(LinkOrCopyFile(tmp.File("src"), tmp.File("dst")));
  EXPECT_TRUE(fs::equivalent(tmp.File("src"), tmp.File("dst")));
  EXPECT_EQ(fs::hard_link_count(tmp.File("src")), 2u);
}

TEST(LinkOrCopyFileTest, SameFileIsLeftAlone) {
  TempDir tmp;
  WriteFile(tmp.File("src"), "program");
  fs::create_hard_link(tmp.File("src"), tmp.File("dst"));
  auto before = fs::last_write_time(tmp.File("dst"));
  ASSERT_TRUE(LinkOrCopyFile(tmp.File("src"), tmp.File("dst")));
  EXPECT_TRUE(fs::equivalent(tmp.File("src"), tmp.File("dst")));
  EXPECT_EQ(fs::hard_link_count(tmp.File("src")), 2u);
  EXPECT_EQ(fs::last_write_time(tmp.File("dst")), before);
}

TEST(LinkOrCopyFileTest, CopiesOverAnotherRegularFile) {
  TempDir tmp;
  WriteFile(tmp.File("src"), "new program");
  WriteFile(tmp.File("dst"), "an old program that was much longer");
  ASSERT_TRUE(LinkOrCopyFile(tmp.File("src"), tmp.File("dst")));
  EXPECT_EQ(ReadFile(tmp.File("dst")), "new program");
  EXPECT_FALSE(fs::equivalent(tmp.File("src"), tmp.File("dst")));
}

TEST(LinkOrCopyFileTest, CopiesAcrossFileSystems) {
  // A hard link cannot cross volumes; the shared-memory file system is another volume than /tmp here.
  if (!fs::is_directory("/dev/shm") || fs::status("/dev/shm").permissions() == fs::perms::none) {
    GTEST_SKIP() << "no second file system";
  }
  TempDir tmp;
  std::string other = (fs::path("/dev/shm") / fs::path(tmp.path()).filename()).string();
  fs::create_directory(other);
  WriteFile(tmp.File("src"), std::string(300000, 'p'));
  auto st = LinkOrCopyFile(tmp.File("src"), other + "/dst");
  std::string copied = ReadFile(other + "/dst");
  bool linked = fs::exists(other + "/dst") && fs::equivalent(tmp.File("src"), other + "/dst");
  fs::remove_all(other);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(copied, std::string(300000, 'p'));
  EXPECT_FALSE(linked);
}

TEST(LinkOrCopyFileTest, RefusesWhatIsNotARegularFile) {
  TempDir tmp;
  WriteFile(tmp.File("src"), "program");
  fs::create_directory(tmp.File("adir"));
  fs::permissions(tmp.File("adir"), fs::perms(0755));
  fs::create_symlink(tmp.File("adir"), tmp.File("dirlink"));
  struct Case {
    std::string src, dst, error;
  } cases[] = {
      {tmp.File("src"), tmp.File("adir"),
       "LinkOrCopyFile: non-regular destination file adir (\"drwxr-xr-x\")"},
      {tmp.File("adir"), tmp.File("dst"), "LinkOrCopyFile: non-regular source file adir (\"drwxr-xr-x\")"},
      {tmp.File("dirlink"), tmp.File("dst"),
       "LinkOrCopyFile: non-regular source file dirlink (\"drwxr-xr-x\")"},
      {tmp.File("missing"), tmp.File("dst"), "stat " + tmp.File("missing") + ": no such file or directory"},
      {tmp.File("src"), tmp.File("src/x"), "stat " + tmp.File("src/x") + ": not a directory"},
  };
  for (const auto& c : cases) {
    auto st = LinkOrCopyFile(c.src, c.dst);
    ASSERT_FALSE(st) << c.src << " -> " << c.dst;
    EXPECT_EQ(st.error().text(), c.error);
  }
  EXPECT_FALSE(fs::exists(tmp.File("dst")));
}

}  // namespace
}  // namespace corvantis::cio
