#include "common/cio/cio.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <filesystem>
#include <string>
#include <vector>

#include "common/platform/files.h"
#include "support/temp_dir.h"

namespace corvantis::cio {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WithoutFilePrivileges;
using testsupport::WriteFile;

#if !defined(_WIN32)
// The permission bits (on Windows they are made up, and no test reads them).
fs::perms Perms(const std::string& path) { return fs::symlink_status(path).permissions(); }
#endif

// The identity of the file that has the name now.
std::string IdentityOf(const std::string& path) {
  auto id = platform::FileIdentity(path);
  EXPECT_TRUE(id) << path << ": " << id.error().text();
  return id.value_or("");
}

TEST(StringWriteTest, WritesThroughATemporaryFileAndRenames) {
  TempDir tmp;
  const std::string target = tmp.File("exe-location");
  WriteFile(target, "an older and longer text");
  for (Durability durability : {Durability::kNone, Durability::kSync}) {
    const std::string text = durability == Durability::kSync ? "/synced/exe" : "/new/exe";
    const std::string before = IdentityOf(target);
    ASSERT_TRUE(StringWrite(text, target, 0600, durability));
    EXPECT_EQ(ReadFile(target), text);
    EXPECT_NE(IdentityOf(target), before);  // a new file took the name
    EXPECT_FALSE(fs::exists(target + ".tmp"));
  }
}

#if !defined(_WIN32)
// Windows: the permission bits a file reports are made up.
TEST(StringWriteTest, ANewFileGetsExactlyThePermissionBits) {
  TempDir tmp;
  for (unsigned perm : {0600u, 0640u, 0666u}) {
    const std::string target = tmp.File("new-" + std::to_string(perm));
    ASSERT_TRUE(StringWrite("text", target, perm, Durability::kNone));
    EXPECT_EQ(Perms(target), fs::perms(perm)) << std::oct << perm;
  }
}
#endif

#if !defined(_WIN32)
// Windows: a file has no owner and group ids to keep, and the permission bits it reports are made up.
struct stat StatOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// An existing file keeps its permission bits and its owner, whatever bits the caller names.
TEST(StringWriteTest, AnExistingFileKeepsItsModeAndOwner) {
  TempDir tmp;
  const bool root = geteuid() == 0;
  for (unsigned mode : {0600u, 0640u, 0755u, 0444u}) {
    const std::string target = tmp.File("kept-" + std::to_string(mode));
    WriteFile(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), mode), 0);
    // Only root may give a file away; others check that their own ownership stays.
    if (root) {
      ASSERT_EQ(::chown(target.c_str(), 12345, 23456), 0);
    }
    const struct stat before = StatOf(target);
    ASSERT_TRUE(StringWrite("new", target, 0644, Durability::kSync));
    EXPECT_EQ(ReadFile(target), "new");
    const struct stat after = StatOf(target);
    EXPECT_NE(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode & 07777, mode) << std::oct << mode;
    EXPECT_EQ(after.st_uid, before.st_uid);
    EXPECT_EQ(after.st_gid, before.st_gid);
  }
}
#endif

#if !defined(_WIN32)
// Windows: this build makes no symbolic links (Wine cannot).
// A symbolic link (relative, absolute, a chain, or one whose file does not exist yet) stays a link,
// and the file at the end of it gets the contents.
TEST(StringWriteTest, WritesThroughSymbolicLinks) {
  TempDir tmp;
  fs::create_directory(tmp.File("real"));
  WriteFile(tmp.File("real/target"), "old");
  ASSERT_EQ(::chmod(tmp.File("real/target").c_str(), 0600), 0);
  fs::create_symlink("real/target", tmp.File("relative"));
  fs::create_symlink(tmp.File("real/target"), tmp.File("absolute"));
  fs::create_symlink("relative", tmp.File("chain"));
  fs::create_symlink("real/later", tmp.File("dangling"));
  const struct {
    const char* link;
    const char* file;
  } cases[] = {
      {"relative", "real/target"},
      {"absolute", "real/target"},
      {"chain", "real/target"},
      {"dangling", "real/later"},
  };
  for (const auto& c : cases) {
    const std::string text = std::string("through ") + c.link;
    ASSERT_TRUE(StringWrite(text, tmp.File(c.link), 0640, Durability::kSync)) << c.link;
    EXPECT_TRUE(fs::is_symlink(tmp.File(c.link))) << c.link;
    EXPECT_EQ(ReadFile(tmp.File(c.file)), text);
    EXPECT_FALSE(fs::exists(tmp.File(c.file) + ".tmp"));
  }
  EXPECT_EQ(Perms(tmp.File("real/target")), fs::perms(0600));
  EXPECT_EQ(Perms(tmp.File("real/later")), fs::perms(0640));
  EXPECT_FALSE(fs::exists(tmp.File("relative.tmp")));

  fs::create_symlink("loop-b", tmp.File("loop-a"));
  fs::create_symlink("loop-a", tmp.File("loop-b"));
  auto st = StringWrite("text", tmp.File("loop-a"), 0644, Durability::kNone);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().ends_with(": too many levels of symbolic links")) << st.error().text();
}
#endif

#if !defined(_WIN32)
// Windows: no permission bits keep a directory from taking a new file; its access list would.
// A directory the program may not add to, holding a file it may write: the file is written in place.
// As root, directory bits bind nobody, so the write runs with the file-system checks of user 65534.
TEST(StringWriteTest, WritesInPlaceWhenTheDirectoryTakesNoNewFile) {
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.str().c_str(), 0755), 0);
  const std::string dir = tmp.File("locked");
  fs::create_directory(dir);
  WriteFile(dir + "/writable", "an older and longer text");
  WriteFile(dir + "/read-only", "unchanged");
  ASSERT_EQ(::chmod((dir + "/writable").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((dir + "/read-only").c_str(), 0644), 0);
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  const std::string before = IdentityOf(dir + "/writable");
  Status inPlace, refused, missing;
  ASSERT_TRUE(WithoutFilePrivileges([&] {
    inPlace = StringWrite("new", dir + "/writable", 0644, Durability::kSync);
    refused = StringWrite("new", dir + "/read-only", 0644, Durability::kNone);
    missing = StringWrite("new", dir + "/missing", 0644, Durability::kNone);
  })) << "cannot switch the file-system user";
  ASSERT_TRUE(inPlace) << inPlace.error().text();
  EXPECT_EQ(ReadFile(dir + "/writable"), "new");
  EXPECT_EQ(IdentityOf(dir + "/writable"), before);
  EXPECT_EQ(Perms(dir + "/writable"), fs::perms(0666));
  // Neither way works: the error is the temporary file's.
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "open " + dir + "/read-only.tmp: permission denied");
  EXPECT_EQ(ReadFile(dir + "/read-only"), "unchanged");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "open " + dir + "/missing.tmp: permission denied");
  EXPECT_EQ(platform::ReadDirNames(dir).value_or(std::vector<std::string>{}),
            (std::vector<std::string>{"read-only", "writable"}));
}
#endif

TEST(StringWriteTest, ReplacesALeftoverTemporaryFile) {
  TempDir tmp;
  const std::string target = tmp.File("f");
  WriteFile(target + ".tmp", "left behind by a crash, longer than the text");
  ASSERT_EQ(::chmod((target + ".tmp").c_str(), 0666), 0);
  ASSERT_TRUE(StringWrite("short", target, 0644, Durability::kNone));
  EXPECT_EQ(ReadFile(target), "short");
#if !defined(_WIN32)
  EXPECT_EQ(Perms(target), fs::perms(0644));  // Windows makes the bits up
#endif
  EXPECT_FALSE(fs::exists(target + ".tmp"));
}

TEST(StringWriteTest, CreatesAMissingDirectoryAndTriesOnceMore) {
  TempDir tmp;
  const std::string target = tmp.File("gone/deeper/exe-location");
  ASSERT_TRUE(StringWrite("text", target, 0644, Durability::kNone));
  EXPECT_EQ(ReadFile(target), "text");
  EXPECT_TRUE(fs::is_directory(tmp.File("gone/deeper")));
}

// The reasons a path through a regular file and a rename onto a directory fail with.
#if defined(_WIN32)
// Windows finds no path through a regular file and refuses a file the place of a directory.
constexpr const char* kThroughAFile = "no such file or directory";
constexpr const char* kOntoADirectory = "permission denied";
#else
constexpr const char* kThroughAFile = "not a directory";
constexpr const char* kOntoADirectory = "is a directory";
#endif

TEST(StringWriteTest, ReportsTheFirstFailureWhenTheDirectoryExists) {
  TempDir tmp;
  // The "directory" is a regular file: it exists, so no directory is made and the first error stands.
  WriteFile(tmp.File("plain"), "x");
  auto st = StringWrite("text", tmp.File("plain/target"), 0644, Durability::kNone);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + tmp.File("plain/target.tmp") + ": " + kThroughAFile);
  // The target names a directory: the rename fails after the temporary file was written, and the
  // temporary file goes again.
  fs::create_directory(tmp.File("dir"));
  WriteFile(tmp.File("dir/inner"), "keeps the directory non-empty");
  st = StringWrite("text", tmp.File("dir"), 0644, Durability::kNone);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "rename " + tmp.File("dir.tmp") + " " + tmp.File("dir") + ": " + kOntoADirectory);
  EXPECT_FALSE(fs::exists(tmp.File("dir.tmp")));
}

TEST(StringWriteTest, ReportsTheFirstFailureWhenTheDirectoryCannotBeMade) {
  TempDir tmp;
  WriteFile(tmp.File("plain"), "x");
  auto st = StringWrite("text", tmp.File("plain/sub/target"), 0644, Durability::kNone);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "open " + tmp.File("plain/sub/target.tmp") + ": " + kThroughAFile);
}

TEST(StringReadTruncatedTest, ReadsAtMostTheLimit) {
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
      // Past the first read's buffer, and around the sizes the buffer grows through.
      {std::string(16 * 1024, 'y'), 16 * 1024, std::string(16 * 1024, 'y')},
      {std::string(16 * 1024 + 1, 'y'), 1 << 20, std::string(16 * 1024 + 1, 'y')},
      {std::string(200 * 1024, 'z'), 100 * 1024 + 3, std::string(100 * 1024 + 3, 'z')},
      {std::string(200 * 1024, 'z'), 1 << 20, std::string(200 * 1024, 'z')},
      // A limit far beyond any memory: the read costs what the file holds, not the limit.
      {"small", size_t{1} << 40, "small"},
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
#if defined(_WIN32)
  // Windows refuses to open a directory as a file; POSIX opens it and refuses the read.
  EXPECT_EQ(dir.error().text(), "open " + tmp.str() + ": is a directory");
#else
  EXPECT_EQ(dir.error().text(), "read " + tmp.str() + ": is a directory");
#endif
}

TEST(LinkOrCopyFileTest, HardLinksWhenItCan) {
  TempDir tmp;
  WriteFile(tmp.File("src"), "program");
  ASSERT_TRUE(LinkOrCopyFile(tmp.File("src"), tmp.File("dst")));
  EXPECT_TRUE(fs::equivalent(tmp.File("src"), tmp.File("dst")));
  EXPECT_EQ(testsupport::HardLinkCount(tmp.File("src")), 2u);
}

TEST(LinkOrCopyFileTest, SameFileIsLeftAlone) {
  TempDir tmp;
  WriteFile(tmp.File("src"), "program");
  fs::create_hard_link(tmp.File("src"), tmp.File("dst"));
  auto before = fs::last_write_time(tmp.File("dst"));
  ASSERT_TRUE(LinkOrCopyFile(tmp.File("src"), tmp.File("dst")));
  EXPECT_TRUE(fs::equivalent(tmp.File("src"), tmp.File("dst")));
  EXPECT_EQ(testsupport::HardLinkCount(tmp.File("src")), 2u);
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
  TempDir other("/dev/shm");
  WriteFile(tmp.File("src"), std::string(300000, 'p'));
  auto st = LinkOrCopyFile(tmp.File("src"), other.File("dst"));
  std::string copied = ReadFile(other.File("dst"));
  bool linked = fs::exists(other.File("dst")) && fs::equivalent(tmp.File("src"), other.File("dst"));
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(copied, std::string(300000, 'p'));
  EXPECT_FALSE(linked);
}

TEST(LinkOrCopyFileTest, RefusesWhatIsNotARegularFile) {
  TempDir tmp;
  WriteFile(tmp.File("src"), "program");
  fs::create_directory(tmp.File("adir"));
  fs::permissions(tmp.File("adir"), fs::perms(0755));
#if !defined(_WIN32)
  fs::create_symlink(tmp.File("adir"), tmp.File("dirlink"));  // this build makes none on Windows
#endif
  struct Case {
    std::string src, dst, error;
  } cases[] = {
    {tmp.File("src"), tmp.File("adir"), "LinkOrCopyFile: non-regular destination file adir (\"drwxr-xr-x\")"},
    {tmp.File("adir"), tmp.File("dst"), "LinkOrCopyFile: non-regular source file adir (\"drwxr-xr-x\")"},
#if !defined(_WIN32)
    {tmp.File("dirlink"), tmp.File("dst"),
     "LinkOrCopyFile: non-regular source file dirlink (\"drwxr-xr-x\")"},
#endif
    {tmp.File("missing"), tmp.File("dst"), "stat " + tmp.File("missing") + ": no such file or directory"},
#if defined(_WIN32)
    // A path through a file is only missing on Windows: the link and the copy are tried, and fail.
    {tmp.File("src"), tmp.File("src/x"), "open " + tmp.File("src/x") + ": no such file or directory"},
#else
    {tmp.File("src"), tmp.File("src/x"), "stat " + tmp.File("src/x") + ": not a directory"},
#endif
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
