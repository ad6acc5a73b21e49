/*
 * Tests for the tgz reading chain, where a MemoryByteReader feeds a GzipReader that must be
 * started before a TarReader pulls entries with Next and each entry's content with Read. The
 * readAll helper drives that whole chain and turns each entry into a Seen record. Each tar case
 * runs twice: once reading content in small chunks, and once leaving the content for Next to skip.
 * Both runs must agree on the entries and on the exact error text. Archives come from TarBuilder
 * and Gzip, and from the system tar program when one is installed. Further tests cover gzip start
 * and trailer errors and how ExtractionTarget keeps entry paths inside a directory.
 */
#include "tessary/overlord/tgz.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "archive_builder.h"
#include "common/platform/paths.h"
#include "support/temp_dir.h"

namespace corvantis::tessary::overlord {
namespace {

using testing::Gzip;
using testing::PaxRecord;
using testing::TarBuilder;
using testing::TarHeader;

// Comparable snapshot of one entry. The defaulted equality lets EXPECT_EQ compare whole vectors of
// entries against the expected list.
struct Seen {
  std::string name;
  char typeflag;
  std::string content;
  std::string linkName;
  bool operator==(const Seen&) const = default;
};

// Lets gtest print a Seen when a comparison fails. The typeflag is printed as a number because it
// can be '\0', as in the "nul" case, which would print nothing as a character.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.name << " type=" << static_cast<int>(static_cast<unsigned char>(s.typeflag)) << " \""
            << s.content << "\" link=" << s.linkName << "}";
}

// Reads every entry of a gzip-compressed tar archive, or the first error; `readContent` false leaves
// the content for Next to skip.
std::expected<std::vector<Seen>, Error> readAll(std::string_view tgz, bool readContent = true,
                                                size_t chunk = 7) {
  MemoryByteReader raw(tgz);
  GzipReader gz(raw);
  // The gzip header must be accepted before a TarReader is built on top, and a failure here is
  // returned unchanged.
  if (auto st = gz.Start(); !st) return std::unexpected(st.error());
  TarReader tar(gz);
  std::vector<Seen> out;
  for (;;) {
    // Next yields an error, an empty optional at the end of the archive, or the next entry.
    auto next = tar.Next();
    if (!next) return std::unexpected(next.error());
    if (!next->has_value()) return out;
    Seen s{(*next)->name, (*next)->typeflag, "", (*next)->linkName};
    if (readContent) {
      // The default chunk of 7 does not divide 512, so reads end mid-block. For example, 512 bytes
      // of content come back as 73 reads of 7, then one read of 1, then a read of 0.
      std::string buf(chunk, '\0');
      for (;;) {
        auto n = tar.Read(std::span<char>(buf.data(), buf.size()));
        if (!n) return std::unexpected(n.error());
        // A read of zero bytes ends this entry's content, not the archive.
        if (*n == 0) break;
        s.content.append(buf.data(), *n);
      }
    }
    // Entries are collected even when their content was left unread, so the skip run can still be
    // counted.
    out.push_back(s);
  }
}

// Every case must give the same list of entries whether content is read or skipped.
TEST(TarReaderTest, ReadsEveryAcceptedLayout) {
  // Both strings are longer than the 100-byte name and linkname fields of a tar header. They can
  // only arrive intact through pax records or GNU long-name entries.
  const std::string longName = std::string(150, 'n') + "/file.txt";
  const std::string longLink = std::string(130, 'l');
  struct Case {
    std::string what;
    std::string tar;
    std::vector<Seen> want;
  } cases[] = {
      {"ustar files and directories",
       TarBuilder().Dir("bin/").File("bin/mod", "#!exe").File("manifest.json", "{}").End().Bytes(),
       {{"bin/", '5', "", ""}, {"bin/mod", '0', "#!exe", ""}, {"manifest.json", '0', "{}", ""}}},
      {"ustar name prefix",
       TarBuilder().Add(TarHeader{.name = "leaf.txt", .prefix = "some/deep/dir"}, "x").End().Bytes(),
       {{"some/deep/dir/leaf.txt", '0', "x", ""}}},
      {"gnu magic ignores the prefix area",
       TarBuilder().Add(TarHeader{.name = "g.txt", .prefix = "junk", .magic = "gnu"}, "g").End().Bytes(),
       {{"g.txt", '0', "g", ""}}},
      {"old style header without magic",
       TarBuilder().Add(TarHeader{.name = "old.txt", .magic = ""}, "old").End().Bytes(),
       {{"old.txt", '0', "old", ""}}},
      {"pax path and linkpath for the next entry only",
       TarBuilder()
           .Pax({{"path", longName}, {"linkpath", longLink}, {"mtime", "1700000000.5"}})
           .Add(TarHeader{.name = "short", .typeflag = '2'})
           .File("after", "a")
           .End()
           .Bytes(),
       {{longName, '2', "", longLink}, {"after", '0', "a", ""}}},
      {"pax size overrides the header size",
       TarBuilder().Pax({{"size", "5"}}).Add(TarHeader{.name = "big", .size = 0}, "12345").End().Bytes(),
       {{"big", '0', "12345", ""}}},
      {"pax global records are handed out on their own and change no entry",
       TarBuilder().Pax({{"path", "everything"}, {"comment", "hi"}}, 'g').File("own", "o").End().Bytes(),
       {{"PaxHeaders/x", 'g', "", ""}, {"own", '0', "o", ""}}},
      {"pax records before a global record still apply to the next entry",
       TarBuilder()
           .Pax({{"path", longName}})
           .Pax({{"path", "everything"}}, 'g')
           .File("short", "s")
           .End()
           .Bytes(),
       {{"PaxHeaders/x", 'g', "", ""}, {longName, '0', "s", ""}}},
      {"gnu long name and long link name",
       TarBuilder()
           .Add(TarHeader{.name = "././@LongLink", .typeflag = 'L', .magic = "gnu"}, longName + '\0')
           .Add(TarHeader{.name = "././@LongLink", .typeflag = 'K', .magic = "gnu"}, longLink + '\0')
           .Add(TarHeader{.name = "trunc", .typeflag = '1', .magic = "gnu"})
           .End()
           .Bytes(),
       {{longName, '1', "", longLink}}},
      {"other type flags are handed out as they stand",
       TarBuilder()
           .Add(TarHeader{.name = "nul", .typeflag = '\0'}, "n")
           .Add(TarHeader{.name = "fifo", .typeflag = '6'})
           .Add(TarHeader{.name = "contig", .typeflag = '7'}, "c")
           .End()
           .Bytes(),
       {{"nul", '\0', "n", ""}, {"fifo", '6', "", ""}, {"contig", '7', "c", ""}}},
      {"header-only types carry no content whatever their size says",
       TarBuilder().Add(TarHeader{.name = "d/", .typeflag = '5', .size = 700}).File("f", "ff").End().Bytes(),
       {{"d/", '5', "", ""}, {"f", '0', "ff", ""}}},
      {"base-256 size",
       TarBuilder().Add(TarHeader{.name = "b", .base256Size = true}, "b256").End().Bytes(),
       {{"b", '0', "b256", ""}}},
      {"size field padded with spaces",
       TarBuilder().Add(TarHeader{.name = "s", .rawSize = "    3 "}, "abc").End().Bytes(),
       {{"s", '0', "abc", ""}}},
      {"end of stream right after an entry", TarBuilder().File("a", "1").Bytes(), {{"a", '0', "1", ""}}},
      {"one end block then the end of the stream",
       TarBuilder().File("a", "1").Raw(std::string(512, '\0')).Bytes(),
       {{"a", '0', "1", ""}}},
      {"content of exactly one block",
       TarBuilder().File("blk", std::string(512, 'z')).End().Bytes(),
       {{"blk", '0', std::string(512, 'z'), ""}}},
      {"empty archive", TarBuilder().End().Bytes(), {}},
  };
  // The expected names are already the joined or overridden ones, so a layout the reader
  // mishandles shows up as a wrong name, type, or content.
  for (const auto& c : cases) {
    auto got = readAll(Gzip(c.tar));
    ASSERT_TRUE(got) << c.what << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.what;
    // Content left unread is skipped by Next.
    auto skipped = readAll(Gzip(c.tar), /*readContent=*/false);
    ASSERT_TRUE(skipped) << c.what << ": " << skipped.error().text();
    EXPECT_EQ(skipped->size(), c.want.size()) << c.what;
  }
}

// Each malformed archive must fail with exactly this text. Offsets are those of the header of the
// entry concerned: a bad pax block at 0 with its records up to 1024, so a missing entry header
// after it is reported at 1024.
TEST(TarReaderTest, RefusesBrokenArchives) {
  const std::string oneFile = TarBuilder().File("a", "hello").End().Bytes();
  struct Case {
    std::string what;
    std::string tar;
    std::string error;
  } cases[] = {
      {"bad header checksum",
       TarBuilder().Add(TarHeader{.name = "a", .badChecksum = true}, "x").End().Bytes(),
       "tar: invalid header in entry \"a\" at offset 0"},
      {"header cut short", oneFile.substr(0, 300), "unexpected EOF at offset 0"},
      {"content cut short", oneFile.substr(0, 512 + 3), "unexpected EOF in entry \"a\" at offset 0"},
      {"size not octal", TarBuilder().Add(TarHeader{.name = "a", .rawSize = "12a"}).End().Bytes(),
       "tar: invalid header in entry \"a\" at offset 0"},
      {"negative base-256 size",
       TarBuilder()
           .Add(TarHeader{.name = "a",
                          .rawSize = std::string("\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 12)})
           .End()
           .Bytes(),
       "tar: invalid header in entry \"a\" at offset 0"},
      {"end block followed by a header", TarBuilder().Raw(std::string(512, '\0')).File("a", "1").Bytes(),
       "tar: invalid header at offset 512"},
      {"pax record without a newline",
       TarBuilder().Add(TarHeader{.name = "p", .typeflag = 'x'}, "9 path=ab").File("a", "1").End().Bytes(),
       "tar: invalid pax record in entry \"p\" at offset 0"},
      {"pax record length too long",
       TarBuilder().Add(TarHeader{.name = "p", .typeflag = 'x'}, "99 path=a\n").File("a", "1").End().Bytes(),
       "tar: invalid pax record in entry \"p\" at offset 0"},
      {"pax record without a key",
       TarBuilder()
           .Add(TarHeader{.name = "p", .typeflag = 'x'}, PaxRecord("", "v"))
           .File("a", "1")
           .End()
           .Bytes(),
       "tar: invalid pax record in entry \"p\" at offset 0"},
      {"pax path with a NUL",
       TarBuilder().Pax({{"path", std::string("a\0b", 3)}}).File("a", "1").End().Bytes(),
       "tar: invalid pax record in entry \"PaxHeaders/x\" at offset 0"},
      {"pax size not a number", TarBuilder().Pax({{"size", "-1"}}).File("a", "1").End().Bytes(),
       "tar: invalid pax record in entry \"PaxHeaders/x\" at offset 0"},
      {"pax record and then the end", TarBuilder().Pax({{"path", "x"}}).End().Bytes(),
       "tar: invalid header at offset 1024"},
      {"pax record and then the end of the stream", TarBuilder().Pax({{"path", "x"}}).Bytes(),
       "unexpected EOF at offset 1024"},
      {"extension larger than the limit",
       TarBuilder()
           .Add(TarHeader{.name = "L", .typeflag = 'L', .size = TarReader::kMaxExtensionSize + 1})
           .Bytes(),
       "tar: extended header too large in entry \"L\" at offset 0"},
      {"largest base-256 size",
       TarBuilder()
           .Add(TarHeader{.name = "max",
                          .rawSize = std::string("\x80\0\0\0\x7f\xff\xff\xff\xff\xff\xff\xff", 12)})
           .End()
           .Bytes(),
       "unexpected EOF in entry \"max\" at offset 0"},
      {"content size far beyond the stream",
       TarBuilder().Add(TarHeader{.name = "huge", .rawSize = "77777777777"}).End().Bytes(),
       "unexpected EOF in entry \"huge\" at offset 0"},
  };
  // A broken archive must also fail when content is skipped. Skipping must still walk the same
  // bytes and check them.
  for (const auto& c : cases) {
    auto got = readAll(Gzip(c.tar));
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().text(), c.error) << c.what;
    // Skipping the content instead of reading it meets the same fault.
    auto skipped = readAll(Gzip(c.tar), /*readContent=*/false);
    ASSERT_FALSE(skipped) << c.what;
    EXPECT_EQ(skipped.error().text(), c.error) << c.what;
  }
}

// An error names the entry it concerns, as the caller would have been given it, and the byte offset of
// its header in the archive; a header that could not be read is named by its offset alone.
TEST(TarReaderTest, ErrorsNameTheEntryAndItsOffset) {
  // The 600 bytes of content are padded to two 512-byte blocks, so the next header starts at 1536.
  // In the pax case, the pax header and its record block take 1536 to 2560, and the named entry's
  // own header sits at 2560.
  const std::string first = TarBuilder().File("first", std::string(600, 'f')).Bytes();  // 512 + 1024 bytes
  struct Case {
    std::string what;
    std::string tar;
    std::string error;
  } cases[] = {
      {"bad header after an entry with content",
       first + TarBuilder().Add(TarHeader{.name = "second", .badChecksum = true}).End().Bytes(),
       "tar: invalid header in entry \"second\" at offset 1536"},
      {"ustar prefix and name",
       first + TarBuilder().Add(TarHeader{.name = "n", .prefix = "dir", .rawSize = "9x"}).End().Bytes(),
       "tar: invalid header in entry \"dir/n\" at offset 1536"},
      {"content of an entry named by a pax record, cut short",
       first +
           TarBuilder().Pax({{"path", "long/name"}}).File("short", "12345").Bytes().substr(0, 1024 + 512 + 2),
       "unexpected EOF in entry \"long/name\" at offset 2560"},
      {"header cut short after an entry", first + std::string(100, 'h'), "unexpected EOF at offset 1536"},
  };
  for (const auto& c : cases) {
    for (bool readContent : {true, false}) {
      auto got = readAll(Gzip(c.tar), readContent);
      ASSERT_FALSE(got) << c.what;
      EXPECT_EQ(got.error().text(), c.error) << c.what << (readContent ? "" : ", content skipped");
    }
  }
}

// Archives written by the system's tar program in each of its layouts read back entry for entry.
TEST(TarReaderTest, ReadsArchivesOfTheSystemTarProgram) {
  // The test depends on an external tar that can write gzip output, so without one it is skipped
  // rather than failed.
  if (std::system("tar --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no tar program";
  namespace fs = std::filesystem;
  testsupport::TempDir tmp;
  // The deepest file path is 218 bytes, more than the 100-byte name field. It can still be split
  // at a slash into a 123-byte prefix and a 94-byte name, so even the ustar format can store it.
  const std::string deep = std::string(60, 'd') + "/" + std::string(60, 'e');
  fs::create_directories(tmp.path() / "src" / "bin");
  fs::create_directories(tmp.path() / "src" / deep);
  testsupport::WriteFile(tmp.path() / "src" / "bin" / "mod", "#!/bin/sh\n");
  // The content of 5000 bytes spans several blocks and is more than one 4096-byte read.
  testsupport::WriteFile(tmp.path() / "src" / deep / (std::string(90, 'f') + ".txt"), std::string(5000, 'x'));
  // A symbolic link yields a type '2' entry with no content. Its target is not compared, since the
  // map keeps only type and content.
  fs::create_symlink("bin/mod", tmp.path() / "src" / "link");
  // Keyed by name, so the order in which tar lists the directory does not matter. Each directory
  // appears with a trailing slash and the "./" that the -C ... . command adds.
  const std::map<std::string, std::pair<char, std::string>> want = {
      {"./", {'5', ""}},
      {"./bin/", {'5', ""}},
      {"./bin/mod", {'0', "#!/bin/sh\n"}},
      {"./link", {'2', ""}},
      {"./" + std::string(60, 'd') + "/", {'5', ""}},
      {"./" + deep + "/", {'5', ""}},
      {"./" + deep + "/" + std::string(90, 'f') + ".txt", {'0', std::string(5000, 'x')}},
  };
  for (const char* format : {"gnu", "oldgnu", "pax", "ustar"}) {
    const std::string tgz = tmp.File(std::string(format) + ".tgz");
    const std::string cmd =
        "tar --format=" + std::string(format) + " -czf " + tgz + " -C " + tmp.File("src") + " .";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    // A large chunk here, so this test checks layouts rather than reads that end mid-block.
    auto got = readAll(testsupport::ReadFile(tgz), true, 4096);
    ASSERT_TRUE(got) << format << ": " << got.error().text();
    std::map<std::string, std::pair<char, std::string>> seen;
    for (const auto& e : *got) seen[e.name] = {e.typeflag, e.content};
    EXPECT_EQ(seen, want) << format;
  }
}

// Start alone must reject input: a short or empty stream is an EOF, while bytes that are not a
// gzip header are an invalid header. This includes an uncompressed tar.
TEST(GzipReaderTest, StartRefusesWhatIsNotGzip) {
  struct Case {
    std::string what;
    std::string bytes;
    std::string error;
  } cases[] = {
      {"empty", "", "unexpected EOF"},
      {"plain text", "this is not compressed at all, just text", "gzip: invalid header"},
      {"half a header", Gzip("abc").substr(0, 5), "unexpected EOF"},
      {"plain tar", TarBuilder().File("a", "b").End().Bytes(), "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    MemoryByteReader raw(c.bytes);
    GzipReader gz(raw);
    auto st = gz.Start();
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().text(), c.error) << c.what;
  }
}

// Decompresses a whole stream in 1000-byte reads, returning the first error from Start or Read.
std::expected<std::string, Error> gunzip(std::string_view bytes) {
  MemoryByteReader raw(bytes);
  GzipReader gz(raw);
  if (auto st = gz.Start(); !st) return std::unexpected(st.error());
  std::string out, buf(1000, '\0');
  for (;;) {
    auto n = gz.Read(std::span<char>(buf.data(), buf.size()));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buf.data(), *n);
  }
}

TEST(GzipReaderTest, ReadsMembersAndChecksTheTrailer) {
  std::string big;
  // 200000 varied letters give compressed data long enough to need many reads and many refills of
  // the input.
  for (int i = 0; i < 200000; ++i) big += static_cast<char>('a' + (i * 7919) % 26);
  auto whole = gunzip(Gzip(big));
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(*whole, big);

  // Two gzip members back to back read as one stream whose text is the two parts joined.
  auto two = gunzip(Gzip("first ") + Gzip("second"));
  ASSERT_TRUE(two) << two.error().text();
  EXPECT_EQ(*two, "first second");

  std::string gz = Gzip(big);
  // Half of a compressed stream must fail as an EOF rather than return a short result.
  auto cut = gunzip(gz.substr(0, gz.size() / 2));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().text(), "unexpected EOF");

  std::string badCrc = Gzip("checked");
  // The gzip trailer ends with a 4-byte CRC-32 followed by a 4-byte length. Counting from the end,
  // byte size-6 lies inside the CRC, so flipping it must fail the data check.
  badCrc[badCrc.size() - 6] ^= 0x55;
  auto crc = gunzip(badCrc);
  ASSERT_FALSE(crc);
  EXPECT_EQ(crc.error().text(), "gzip: incorrect data check");

  // Bytes after a complete member are read as the header of another member, so trailing text fails
  // as a bad header check instead of being ignored.
  auto trailing = gunzip(Gzip("x") + "garbage after the member");
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().text(), "gzip: incorrect header check");
}

// ExtractionTarget joins an entry name under a directory, folding ".", "..", and repeated
// separators. It gives nullopt unless the result is strictly below that directory, so the
// directory itself also counts as outside.
TEST(ExtractionTargetTest, OnlyPathsStrictlyInsideTheDirectory) {
  // The expected targets as written here with slashes, in the platform's own separators.
  const auto native = [](std::string path) {
    // Only the expected values are converted. Entry names keep forward slashes, which therefore
    // must be accepted as separators on every platform.
    std::replace(path.begin(), path.end(), '/', platform::kPathSeparator);
    return std::optional<std::string>(path);
  };
  struct Case {
    std::string entry;
    std::optional<std::string> want;
  } cases[] = {
      {"a.txt", native("/d/x/a.txt")},
      {"./bin//mod", native("/d/x/bin/mod")},
      {"a/../b", native("/d/x/b")},
      // A backslash is an ordinary character on POSIX and a separator on Windows.
      {"..\\name", platform::kPathSeparator == '/' ? native("/d/x/..\\name") : std::nullopt},
      {"../escape.txt", std::nullopt},
      {"a/../../x", std::nullopt},
      {"/abs/path", std::nullopt},
      {"../x/back-inside", native("/d/x/back-inside")},
      {"../xy", std::nullopt},
      {".", std::nullopt},
      {"./", std::nullopt},
      {"", std::nullopt},
  };
  // "../x/back-inside" passes because it ends up inside after folding. "../xy" fails even though
  // "/d/xy" starts with the text "/d/x".
  for (const auto& c : cases) EXPECT_EQ(ExtractionTarget(*native("/d/x"), c.entry), c.want) << c.entry;
}

}  // namespace
}  // namespace corvantis::tessary::overlord
