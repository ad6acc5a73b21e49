/*
 * Exercises Store, which builds a module's directory tree under a data directory and takes the
 * module's .tgz archive through extraction, tidying and cleanup. Extraction unpacks into the
 * version's extracted directory and then writes an empty .complete-<hash> check file. Tidying
 * reads manifest.json there, checks its OS and architecture against the host, puts the named
 * executable at the version's executable path and writes .tidy. Extract and tidy each do nothing
 * when their check file already exists, so tidying relies on a finished extract. Every name and
 * version must be one plain path element, and cleanup deletes every version but the one kept.
 */
#include "tessary/overlord/store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "common/platform/files.h"
#include "common/platform/host.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace corvantis::tessary::overlord {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Gzip;
using testing::TarBuilder;
using testing::TarHeader;
using testsupport::LogCapture;
using testsupport::Native;
using testsupport::ReadFile;
using testsupport::TempDir;
using testsupport::WriteFile;

// Two names of one file, as the platform's file identity tells.
bool SameFile(const std::string& a, const std::string& b) {
  // Compares the platform's file identity, so a hard link to the file passes while a copy with the
  // same bytes does not.
  const auto x = platform::Stat(a);
  const auto y = platform::Stat(b);
  return x && y && x->SameFile(*y);
}

// created is null, so String() prints <nil> for the time, as TidyRefusesOtherPlatforms expects.
// The doubled braces are fmt's escape for literal JSON braces.
std::string manifestJson(std::string_view os, std::string_view arch, std::string_view exe) {
  return fmt::format(R"({{"module":"mod","version":"1.0","created":null,"os":"{}","arch":"{}","exe":"{}"}})",
                     os, arch, exe);
}

class StoreTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order: tmp exists before store reads its path, and tracker
  // exists before store is given it.
  StoreTest() : tracker(10, 2, 2.0f, 30s, 120s), store(tmp.str(), tracker) {}

  // Puts `tar`, gzip-compressed, where the archive of `version` belongs.
  std::string putArchive(const std::string& tar, const std::string& version = "1.0") {
    // modTgz only computes the path, so the parent directory is made here before the archive is
    // written.
    std::string tgz = *store.modTgz("mod", version);
    fs::create_directories(fs::path(tgz).parent_path());
    WriteFile(tgz, Gzip(tar));
    return tgz;
  }
  std::string moduleArchive(std::string_view os = platform::kOs, std::string_view arch = platform::kArch,
                            std::string_view exe = "bin/mod") {
    return TarBuilder()
        .File("manifest.json", manifestJson(os, arch, exe))
        .Dir("bin/")
        .File("bin/mod", "#!/bin/sh\necho module\n")
        .End()
        .Bytes();
  }
  std::string dir(const std::string& version = "1.0") { return *store.modVersionDir("mod", version); }

  TempDir tmp;
  timeout::Tracker tracker;
  Store store;
  // The URL is never fetched in these tests. The Hash names the extraction check file, here
  // .complete-0123abcd.
  ModuleLocation loc{.Url = "http://127.0.0.1:1/unused", .Hash = "0123abcd", .Version = "1.0"};
};

TEST_F(StoreTest, Layout) {
  // Paths are joined with the platform's separator. Computing them creates nothing, as the last
  // check of this test confirms.
  const std::string top = tmp.str() + Native("/modules/corvantis-config");
  EXPECT_EQ(*store.topModDir("corvantis-config"), top);
  EXPECT_EQ(*store.modTgz("corvantis-config", "v"), top + Native("/v/module.tgz"));
  EXPECT_EQ(*store.modVersionDir("corvantis-config", "v"), top + Native("/v/extracted"));
  EXPECT_EQ(*store.modVersionExe("corvantis-config", "v"),
            top + Native("/v/corvantis-config") + std::string(platform::kExeSuffix));
  timeout::Tracker t(1, 1, 1.0f, 1s, 1s);
  // Doubled slashes, a "." element and a trailing slash in the data directory are normalised away
  // before the module path is joined.
  Store messy(tmp.str() + "//./data/", t);
  EXPECT_EQ(*messy.modTgz("m", "1.2.3-beta"), tmp.str() + Native("/data/modules/m/1.2.3-beta/module.tgz"));
  EXPECT_FALSE(fs::exists(tmp.File("modules")));
}

TEST_F(StoreTest, RefusesNamesAndVersionsThatAreNotOnePathElement) {
  LogCapture logs;
  // Every refusal happens before any file system work, which the empty temporary directory at the
  // end confirms.
  for (const std::string bad : {"", ".", "..", "a/b", "a\\b", "../../etc"}) {
    const std::string good = "ok";
    EXPECT_FALSE(store.topModDir(bad)) << bad;
    EXPECT_FALSE(store.modTgz(bad, good)) << bad;
    EXPECT_FALSE(store.modTgz(good, bad)) << bad;
    EXPECT_FALSE(store.modVersionDir(good, bad)) << bad;
    EXPECT_FALSE(store.modVersionExe(bad, good)) << bad;
    EXPECT_FALSE(store.modVersionExe(good, bad)) << bad;
    ModuleLocation badVersion = loc;
    badVersion.Version = bad;
    // Each pair puts the bad value either in the name or in the location's Version, so both
    // arguments are checked by every operation.
    for (auto [name, location] : {std::pair{bad, loc}, std::pair{good, badVersion}}) {
      EXPECT_FALSE(store.downloadModule(name, location)) << bad;
      EXPECT_FALSE(store.extractModule(name, location)) << bad;
      EXPECT_FALSE(store.tidyManifestModule(name, location)) << bad;
      EXPECT_FALSE(store.cleanupModule(name, location)) << bad;
    }
  }
  // The message names which argument was wrong and quotes it.
  auto err = store.modTgz("mod", "a/b");
  EXPECT_EQ(err.error().text(), "invalid module version \"a/b\": not one plain path element");
  EXPECT_EQ(store.topModDir("..").error().text(), "invalid module name \"..\": not one plain path element");
  EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(StoreTest, ExtractUnpacksFilesAndDirectoriesAndLeavesTheCheckFile) {
  const std::string tgz =
      putArchive(TarBuilder()
                     .File("manifest.json", "{}")
                     .Dir("empty/")
                     .Add(TarHeader{.name = "deep/no/dir/entry.txt", .mode = 0700}, "deep")
                     .File("data.bin", std::string(100000, '\x01'))
                     .End()
                     .Bytes());
  LogCapture logs;
  // Entries whose parent directories were never listed as their own entries still extract, and
  // intermediate directories are made as needed.
  ASSERT_TRUE(store.extractModule("mod", loc));
  const std::string d = dir();
  EXPECT_EQ(ReadFile(d + "/manifest.json"), "{}");
  EXPECT_TRUE(fs::is_directory(d + "/empty"));
  EXPECT_EQ(ReadFile(d + "/deep/no/dir/entry.txt"), "deep");
  EXPECT_EQ(ReadFile(d + "/data.bin"), std::string(100000, '\x01'));
  // Recorded permission bits are not applied.
  EXPECT_EQ(fs::status(d + "/deep/no/dir/entry.txt").permissions() & fs::perms::owner_exec, fs::perms::none);
  // The check file is named after the location's Hash and is empty.
  EXPECT_TRUE(fs::exists(d + "/.complete-0123abcd"));
  EXPECT_EQ(fs::file_size(d + "/.complete-0123abcd"), 0u);
  // Each entry logs one TRACE line with its archive name and its target path; the whole extract
  // logs one INFO line.
  EXPECT_TRUE(logs.Has("TRACE", "Extracting deep/no/dir/entry.txt " + d + Native("/deep/no/dir/entry.txt")));
  EXPECT_EQ(logs.Messages("INFO"), std::vector<std::string>{"Extracted module mod to " + d});
  EXPECT_TRUE(logs.Messages("WARNING").empty());
  (void)tgz;
}

TEST_F(StoreTest, SecondExtractTouchesNothingAndLogsNothing) {
  putArchive(moduleArchive());
  ASSERT_TRUE(store.extractModule("mod", loc));
  WriteFile(dir() + "/marker", "placed after the first extract");
  fs::remove(dir() + "/bin/mod");
  LogCapture logs;
  // The existing check file for this hash makes the repeat a no-op: the marker stays and the
  // deleted file is not restored.
  ASSERT_TRUE(store.extractModule("mod", loc));
  EXPECT_TRUE(logs.Lines().empty());
  EXPECT_TRUE(fs::exists(dir() + "/marker"));
  EXPECT_FALSE(fs::exists(dir() + "/bin/mod"));

  // Another hash for the same version unpacks afresh, removing what was there.
  ModuleLocation other = loc;
  // Another hash means another check file, so the version directory is emptied and unpacked
  // afresh, and the old check file goes with it.
  other.Hash = "ffff";
  ASSERT_TRUE(store.extractModule("mod", other));
  EXPECT_FALSE(fs::exists(dir() + "/marker"));
  EXPECT_FALSE(fs::exists(dir() + "/.complete-0123abcd"));
  EXPECT_TRUE(fs::exists(dir() + "/.complete-ffff"));
  EXPECT_TRUE(fs::exists(dir() + "/bin/mod"));
}

TEST_F(StoreTest, ExtractNeverWritesOutsideTheDirectory) {
  const std::string tgz =
      putArchive(TarBuilder()
                     .File("../escape.txt", "out")
                     .File("a/../../../escape2.txt", "out")
                     .File("/abs/path", "abs")
                     .Add(TarHeader{.name = "link", .typeflag = '2', .linkName = "/etc/passwd"})
                     .File("link", "plain file under the link's name")
                     .File("ok.txt", "ok")
                     .End()
                     .Bytes());
  LogCapture logs;
  // Entries that climb with "..", or that have absolute names, are dropped without any warning.
  // The symlink entry is skipped with a warning that shows its typeflag '2' as the number 50. The
  // plain file of the same name is then written as an ordinary file.
  ASSERT_TRUE(store.extractModule("mod", loc));
  const std::string d = dir();
  EXPECT_FALSE(fs::exists(fs::path(d).parent_path() / "escape.txt"));
  EXPECT_FALSE(fs::exists(fs::path(d).parent_path().parent_path() / "escape2.txt"));
  EXPECT_FALSE(fs::exists(d + "/abs/path"));
  EXPECT_FALSE(fs::exists("/abs/path"));
  EXPECT_FALSE(fs::is_symlink(d + "/link"));
  EXPECT_EQ(ReadFile(d + "/link"), "plain file under the link's name");
  EXPECT_EQ(ReadFile(d + "/ok.txt"), "ok");
  EXPECT_EQ(logs.Messages("WARNING"),
            std::vector<std::string>{"Unknown entry type in tar 50 in file " + tgz});
  // Only the version directory's own files are there: the archive and the extraction.
  std::vector<std::string> names;
  // The version directory holds only the archive and the extraction, so nothing escaped one level
  // up either.
  for (const auto& e : fs::directory_iterator(fs::path(d).parent_path()))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"extracted", "module.tgz"}));
}

TEST_F(StoreTest, ExtractWarnsOncePerSkippedTypeWithItsByteValue) {
  const std::string tgz = putArchive(TarBuilder()
                                         .Add(TarHeader{.name = "nul", .typeflag = '\0'}, "old style")
                                         .Add(TarHeader{.name = "hard", .typeflag = '1', .linkName = "x"})
                                         .Add(TarHeader{.name = "fifo", .typeflag = '6'})
                                         .Add(TarHeader{.name = "vendor", .typeflag = 'V'}, "vvv")
                                         .Pax({{"comment", "global"}}, 'g')
                                         .File("after", "a")
                                         .End()
                                         .Bytes());
  LogCapture logs;
  ASSERT_TRUE(store.extractModule("mod", loc));
  std::vector<std::string> want;
  // Each number is the decimal byte value of a skipped entry's typeflag, in archive order: NUL,
  // '1', '6', 'V' and the pax global header 'g'. An entry with a NUL typeflag is skipped rather
  // than taken as a regular file.
  for (int flag : {0, 49, 54, 86, 103})
    want.push_back(fmt::format("Unknown entry type in tar {} in file {}", flag, tgz));
  EXPECT_EQ(logs.Messages("WARNING"), want);
  for (const char* skipped : {"nul", "hard", "fifo", "vendor"})
    EXPECT_FALSE(fs::exists(dir() + "/" + skipped));
  // A skipped entry's content is passed over too, so the entry that follows reads intact.
  EXPECT_EQ(ReadFile(dir() + "/after"), "a");
}

// An archive cannot ship the store's check files: were they trusted, the platform check would be skipped
// and no executable placed. Entries that would make one, or a directory of that name, are skipped with a
// warning; the same names deeper down are ordinary files.
TEST_F(StoreTest, ExtractSkipsTheStoresCheckFiles) {
  // Names are compared after cleaning the path and without regard to case, so "./.tidy" and
  // "sub/../.TIDY" match. Anything under a directory with such a name matches too.
  const std::vector<std::string> shipped = {".tidy",       "./.tidy",           ".complete-0123abcd",
                                            ".complete-x", "sub/../.TIDY",      ".tidy/inside",
                                            ".tidy/",      ".complete-dir/file"};
  struct Case {
    std::string what;
    std::string os;
    bool placed;  // the manifest matches this platform, so the executable is put in place
  } cases[] = {{"this platform", std::string(platform::kOs), true}, {"another platform", "plan9", false}};
  for (const auto& c : cases) {
    // Each case starts from an empty store, so the first case's check files cannot affect the
    // second.
    fs::remove_all(tmp.File("modules"));
    TarBuilder tar;
    for (const std::string& name : shipped) {
      if (name.ends_with("/")) {
        tar.Dir(name);
      } else {
        tar.File(name, "");
      }
    }
    const std::string tgz =
        putArchive(tar.File("sub/.tidy", "deeper down")
                       .File("manifest.json", manifestJson(c.os, platform::kArch, "bin/mod"))
                       .File("bin/mod", "#!/bin/sh\n")
                       .End()
                       .Bytes());
    LogCapture logs;
    ASSERT_TRUE(store.extractModule("mod", loc)) << c.what;
    std::vector<std::string> want;
    for (const std::string& name : shipped)
      want.push_back("Skipping tar entry named like a store check file " + name + " in file " + tgz);
    EXPECT_EQ(logs.Messages("WARNING"), want) << c.what;
    for (const char* name : {".tidy", ".TIDY", ".complete-x", ".complete-dir"})
      EXPECT_FALSE(fs::exists(dir() + "/" + name)) << c.what << " " << name;
    EXPECT_EQ(fs::file_size(dir() + "/.complete-0123abcd"), 0u) << c.what;  // the store's own
    EXPECT_EQ(ReadFile(dir() + "/sub/.tidy"), "deeper down") << c.what;

    // The shipped .tidy was refused, so tidying really runs the platform check. A foreign OS fails
    // with kOsArch and places neither the executable nor .tidy.
    auto tidied = store.tidyManifestModule("mod", loc);
    EXPECT_EQ(bool(tidied), c.placed) << c.what;
    if (!c.placed) {
      EXPECT_TRUE(tidied.error().Is(ErrorKind::kOsArch)) << c.what;
    }
    EXPECT_EQ(fs::exists(*store.modVersionExe("mod", "1.0")), c.placed) << c.what;
    EXPECT_EQ(fs::exists(dir() + "/.tidy"), c.placed) << c.what;
  }
}

// What the system says of a path that goes on below a file, and of a name longer than a file name may
// be: Windows finds no such path in either case.
#if defined(_WIN32)
constexpr const char* kUnderAFile = "no such file or directory";
constexpr const char* kNameTooLong = "no such file or directory";
#else
constexpr const char* kUnderAFile = "not a directory";
constexpr const char* kNameTooLong = "file name too long";
#endif

TEST_F(StoreTest, ExtractFailuresLeaveNoCheckFile) {
  const std::string good = moduleArchive();
  struct Case {
    std::string what;
    std::optional<std::string> tgzBytes;  // nullopt: no archive at all
    std::string message;                  // the ERROR line up to the error text
  } cases[] = {
      {"no archive", std::nullopt, "Could not open tgz file mod {tgz} open {tgz}: no such file or directory"},
      {"not gzip", std::string("plain text"), "Could not gunzip file mod {tgz} gzip: invalid header"},
      {"broken tar", Gzip(TarBuilder().Add(TarHeader{.name = "a", .badChecksum = true}).End().Bytes()),
       "Tar extraction error mod {tgz} tar: invalid header in entry \"a\" at offset 0"},
      {"gzip cut short", Gzip(good).substr(0, 40),
       "Tar extraction error mod {tgz} unexpected EOF at offset 0"},
      {"content cut short", Gzip(TarBuilder().File("f.txt", std::string(2000, 'f')).Bytes().substr(0, 1000)),
       "Failed to write file f.txt {dir}" + Native("/f.txt") +
           " unexpected EOF in entry \"f.txt\" at offset 0"},
      {"file under a file", Gzip(TarBuilder().File("f", "x").File("f/g", "y").End().Bytes()),
       "Failed to extract module open {dir}" + Native("/f/g") + ": " + kUnderAFile},
  };
  for (const auto& c : cases) {
    const std::string tgz = *store.modTgz("mod", "1.0");
    // Each case removes the whole version directory, so no earlier archive, extraction or check
    // file is left over.
    fs::remove_all(fs::path(tgz).parent_path());
    if (c.tgzBytes) {
      fs::create_directories(fs::path(tgz).parent_path());
      WriteFile(tgz, *c.tgzBytes);
    }
    LogCapture logs;
    auto st = store.extractModule("mod", loc);
    ASSERT_FALSE(st) << c.what;
    std::string want = c.message;
    // Every occurrence of each placeholder is replaced with this run's archive or directory path.
    for (std::string_view key : {"{tgz}", "{dir}"}) {
      for (size_t at; (at = want.find(key)) != std::string::npos;)
        want.replace(at, key.size(), key == "{tgz}" ? tgz : dir());
    }
    EXPECT_EQ(logs.Messages("ERROR"), std::vector<std::string>{want}) << c.what;
    // The returned error is the tail of the logged line, so the log and the caller see the same
    // text.
    EXPECT_TRUE(want.ends_with(st.error().text())) << c.what << ": " << st.error().text();
    // No failure leaves the check file behind, so a later extract does not count the failed one as
    // done.
    EXPECT_FALSE(fs::exists(dir() + "/.complete-0123abcd")) << c.what;
  }
}

TEST_F(StoreTest, ExtractCannotMakeItsDirectoryOrCheckFile) {
  // A file named modules where the directory belongs makes creating the tree fail before anything
  // is unpacked.
  WriteFile(tmp.File("modules"), "a file where the store's directory belongs");
  LogCapture logs;
  auto st = store.extractModule("mod", loc);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "mkdir " + tmp.File("modules") + ": not a directory");
  EXPECT_EQ(logs.Messages("ERROR"), std::vector<std::string>{"Could not create module directory mod " +
                                                             dir() + " " + st.error().text()});
  fs::remove(tmp.File("modules"));

  // A hash too long for a file name: everything is unpacked, but the check file cannot be made.
  putArchive(moduleArchive());
  ModuleLocation longHash = loc;
  // 300 characters is longer than one file name may be, so only the check file's name is too long;
  // every other path is fine.
  longHash.Hash = std::string(300, 'a');
  logs.Clear();
  st = store.extractModule("mod", longHash);
  ASSERT_FALSE(st);
  const std::string check = dir() + Native("/.complete-") + longHash.Hash;
  EXPECT_EQ(st.error().text(), "open " + check + ": " + kNameTooLong);
  EXPECT_EQ(logs.Messages("ERROR"), std::vector<std::string>{"Failed to create extraction check file mod " +
                                                             check + " " + st.error().text()});
  // The unpacked files stay, but without a check file and without the INFO line the extract does
  // not count as done.
  EXPECT_TRUE(fs::exists(dir() + "/bin/mod"));
  EXPECT_FALSE(logs.Contains("INFO", "Extracted module"));
}

TEST_F(StoreTest, ExtractRefusesAHashThatIsNotOnePathElement) {
  putArchive(moduleArchive());
  ModuleLocation bad = loc;
  // A hash with separators is refused before anything is created, so not even the version
  // directory exists.
  bad.Hash = "/../../../../escaped";
  auto st = store.extractModule("mod", bad);
  ASSERT_FALSE(st);
  EXPECT_FALSE(fs::exists(dir()));
  EXPECT_FALSE(fs::exists(tmp.File("escaped")));
}

TEST_F(StoreTest, TidyPlacesTheExecutable) {
  putArchive(moduleArchive());
  ASSERT_TRUE(store.extractModule("mod", loc));
  LogCapture logs;
  ASSERT_TRUE(store.tidyManifestModule("mod", loc));
  const std::string exe = *store.modVersionExe("mod", "1.0");
  EXPECT_EQ(ReadFile(exe), "#!/bin/sh\necho module\n");
  // The executable is the same file as the extracted one, not a separate copy.
  EXPECT_TRUE(SameFile(exe, dir() + "/bin/mod"));
#if !defined(_WIN32)
  // Windows keeps no permission bits: whoever may read a program may run it.
  EXPECT_EQ(fs::status(exe).permissions(), fs::perms(0755));
#endif
  EXPECT_TRUE(fs::exists(dir() + "/.tidy"));
  EXPECT_EQ(logs.Messages(), std::vector<std::string>{"Tidied module mod"});

  // Done once, a second call touches nothing and logs nothing.
  fs::remove(exe);
  logs.Clear();
  ASSERT_TRUE(store.tidyManifestModule("mod", loc));
  EXPECT_TRUE(logs.Lines().empty());
  EXPECT_FALSE(fs::exists(exe));

  // Without ".tidy" the manifest is read again and the executable placed again, without unpacking.
  WriteFile(dir() + "/marker", "survives");
  // Removing only .tidy makes tidying read the manifest again. The marker shows the directory was
  // not unpacked again.
  fs::remove(dir() + "/.tidy");
  ASSERT_TRUE(store.tidyManifestModule("mod", loc));
  EXPECT_TRUE(SameFile(exe, dir() + "/bin/mod"));
  EXPECT_TRUE(fs::exists(dir() + "/marker"));
  EXPECT_FALSE(logs.Contains("INFO", "Extracted module"));
}

// A manifest is read only up to 1 MiB; a larger one is refused before it is read.
TEST_F(StoreTest, TidyRefusesAManifestOver1MiB) {
  const std::string manifest = manifestJson(platform::kOs, platform::kArch, "bin/mod");
  struct Case {
    size_t size;
    bool ok;
  } cases[] = {{1 << 20, true}, {(1 << 20) + 1, false}, {256 << 20, false}};
  for (const auto& c : cases) {
    fs::remove_all(tmp.File("modules"));
    putArchive(TarBuilder().File("bin/mod", "exe").End().Bytes());
    ASSERT_TRUE(store.extractModule("mod", loc));
    // Put in place rather than unpacked, so the big case costs no archive: the accepted one padded with
    // blanks, the refused ones with NUL bytes (a sparse file), which would fail as JSON if read.
    const std::string path = dir() + Native("/manifest.json");
    if (c.ok) {
      // Trailing blanks are whitespace after the JSON value, so the padded manifest still parses.
      WriteFile(path, manifest + std::string(c.size - manifest.size(), ' '));
    } else {
      WriteFile(path, manifest);
      fs::resize_file(path, c.size);
    }
    LogCapture logs;
    auto st = store.tidyManifestModule("mod", loc);
    ASSERT_EQ(bool(st), c.ok) << c.size;
    if (c.ok) continue;
    const std::string text =
        fmt::format("module manifest is too large: {} bytes, at most 1048576 allowed", c.size);
    EXPECT_EQ(st.error().text(), text);
    EXPECT_EQ(logs.Messages("ERROR"),
              std::vector<std::string>{"Can't read module manifest file mod " + path + " " + text});
    EXPECT_FALSE(fs::exists(dir() + "/.tidy"));
  }
}

TEST_F(StoreTest, TidyReplacesAnOldExecutable) {
  putArchive(moduleArchive());
  ASSERT_TRUE(store.extractModule("mod", loc));
  const std::string exe = *store.modVersionExe("mod", "1.0");
  WriteFile(exe, "an older executable");
  // A file already at the executable path is replaced rather than making the placement fail.
  ASSERT_TRUE(store.tidyManifestModule("mod", loc));
  EXPECT_EQ(ReadFile(exe), "#!/bin/sh\necho module\n");
  EXPECT_TRUE(SameFile(exe, dir() + "/bin/mod"));
}

TEST_F(StoreTest, TidyRefusesOtherPlatforms) {
  // The OS comparison is exact and case-sensitive: the host's own OS name with a capital first
  // letter is refused, and so are an empty OS and an empty architecture.
  const std::string otherOs = platform::kOs == "windows" ? "linux" : "windows";
  std::string capitalOs(platform::kOs);
  capitalOs[0] = static_cast<char>(std::toupper(capitalOs[0]));
  struct Case {
    std::string os, arch;
  } cases[] = {{capitalOs, std::string(platform::kArch)},
               {"Windows", std::string(platform::kArch)},
               {otherOs, std::string(platform::kArch)},
               {std::string(platform::kOs), "386"},
               {"", ""}};
  for (const auto& c : cases) {
    fs::remove_all(tmp.File("modules"));
    putArchive(moduleArchive(c.os, c.arch));
    ASSERT_TRUE(store.extractModule("mod", loc));
    LogCapture logs;
    auto st = store.tidyManifestModule("mod", loc);
    ASSERT_FALSE(st) << c.os;
    EXPECT_TRUE(st.error().Is(ErrorKind::kOsArch));
    // The message gives the host's OS and architecture first, then the manifest's.
    EXPECT_EQ(st.error().text(), fmt::format("OS & Architecture don't match. Expected {}/{}. Got {}/{}",
                                             platform::kOs, platform::kArch, c.os, c.arch));
    // The ERROR line prints the whole manifest through String(), with the checksums empty and the
    // created time <nil>.
    EXPECT_EQ(logs.Messages("ERROR"),
              std::vector<std::string>{fmt::format("Wrong OS or Arch in module download mod {{Checksums:{{}} "
                                                   "Module:mod Version:1.0 Created:<nil> Os:{} "
                                                   "Arch:{} Exe:bin/mod}}",
                                                   c.os, c.arch)});
    EXPECT_FALSE(fs::exists(*store.modVersionExe("mod", "1.0")));
    EXPECT_FALSE(fs::exists(dir() + "/.tidy"));
  }
}

TEST_F(StoreTest, TidyFailures) {
  const std::string exe = *store.modVersionExe("mod", "1.0");
  struct Case {
    std::string what;
    std::optional<std::string> manifest;  // nullopt: none in the archive
    std::string message;
  } cases[] = {
      {"no manifest", std::nullopt,
       "Can't read module manifest file mod {dir}{/}manifest.json open {dir}{/}manifest.json: no such file "
       "or "
       "directory"},
      {"not JSON", std::string("{not json"), "Bad JSON in module manifest {dir}{/}manifest.json "},
      {"bad created time", std::string(R"({"os":"linux","created":"now"})"),
       R"(Bad JSON in module manifest {dir}{/}manifest.json manifest key "created" is not an RFC 3339 date-time: "now")"},
      {"empty exe", manifestJson(platform::kOs, platform::kArch, ""),
       "Cannot link to executable mod {dir} {exe} LinkOrCopyFile: non-regular source file extracted "
       "(\"drwxr-xr-x\")"},
      {"exe outside", manifestJson(platform::kOs, platform::kArch, "../module.tgz"),
       "Cannot link to executable mod {top}{/}module.tgz {exe} executable ../module.tgz lies outside the "
       "module "
       "directory"},
      {"missing exe", manifestJson(platform::kOs, platform::kArch, "bin/nothing"),
       "Cannot link to executable mod {dir}{/}bin{/}nothing {exe} stat {dir}{/}bin{/}nothing: no such file "
       "or "
       "directory"},
  };
  for (const auto& c : cases) {
    fs::remove_all(tmp.File("modules"));
    TarBuilder tar;
    if (c.manifest) tar.File("manifest.json", *c.manifest);
    putArchive(tar.File("bin/mod", "exe").End().Bytes());
    ASSERT_TRUE(store.extractModule("mod", loc));
    // The directory's mode is set so that the mode string in the "empty exe" message is known in
    // advance.
    fs::permissions(dir(), fs::perms(0755));
    LogCapture logs;
    auto st = store.tidyManifestModule("mod", loc);
    ASSERT_FALSE(st) << c.what;
    std::string want = c.message;
    // {/}: the separator the agent joins its paths with.
    for (std::string_view key : {"{dir}", "{exe}", "{top}", "{/}"}) {
      // {top} is the version directory, the parent of extracted, where module.tgz lies.
      std::string value = key == "{dir}"   ? dir()
                          : key == "{exe}" ? exe
                          : key == "{/}"   ? Native("/")
                                           : fs::path(dir()).parent_path().string();
      for (size_t at; (at = want.find(key)) != std::string::npos;) want.replace(at, key.size(), value);
    }
    auto errors = logs.Messages("ERROR");
    ASSERT_EQ(errors.size(), 1u) << c.what;
    // The line is compared only up to where the error details start, since parser and system texts
    // may vary; its end must still equal the returned error.
    EXPECT_TRUE(errors[0].starts_with(want)) << c.what << "\n" << errors[0] << "\n" << want;
    EXPECT_TRUE(errors[0].ends_with(st.error().text())) << c.what;
    EXPECT_FALSE(fs::exists(dir() + "/.tidy")) << c.what;
  }
}

TEST_F(StoreTest, CleanupKeepsTheVersionAndDotEntries) {
  const std::string top = *store.topModDir("mod");
  // 1.20 starts with the kept 1.2, so only an exact match is kept. .state begins with a dot and
  // stays.
  for (const char* d : {"1.1", "1.2", "1.20", ".state"}) fs::create_directories(top + "/" + d + "/extracted");
  WriteFile(top + "/1.1/extracted/file", "x");
  // A stray file at the top level is deleted like an old version.
  WriteFile(top + "/notes.txt", "stray");
  LogCapture logs;
  ModuleLocation keep = loc;
  keep.Version = "1.2";
  ASSERT_TRUE(store.cleanupModule("mod", keep));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(top)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".state", "1.2"}));
  // Each deletion is logged with its full path, in name order.
  EXPECT_EQ(logs.Messages(), (std::vector<std::string>{"Deleting old module " + top + Native("/1.1"),
                                                       "Deleting old module " + top + Native("/1.20"),
                                                       "Deleting old module " + top + Native("/notes.txt")}));
}

TEST_F(StoreTest, CleanupOfAMissingModuleWarns) {
  LogCapture logs;
  // With no directory for the module at all, cleanup fails with the directory's open error and
  // also logs it as a WARNING.
  auto st = store.cleanupModule("mod", loc);
  ASSERT_FALSE(st);
  const std::string top = *store.topModDir("mod");
  EXPECT_EQ(st.error().text(), "open " + top + ": no such file or directory");
  EXPECT_EQ(logs.Messages("WARNING"),
            std::vector<std::string>{"Couldn't read old versions of the module to clean up mod open " + top +
                                     ": no such file or directory"});
}

}  // namespace
}  // namespace corvantis::tessary::overlord
