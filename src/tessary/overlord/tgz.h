// Reading module archives: a gzip stream over zlib and a tar reader on top of it.
//
// We read tar ourselves because the store needs the raw type flag of every entry. The reader accepts
// the ustar layout (with its name prefix), pax extended records ("x" for the next entry), pax global
// records ("g") and GNU long names ("L") and long link names ("K"). The "x", "L" and "K" records are
// consumed by the reader and apply to the entry that follows them. A "g" record is checked and then
// handed out as an entry of its own (type 'g', its header's name, no content) that changes no other
// entry, since a path or size shared by every entry makes no module archive; the caller skips it like
// any type it does not unpack. Every other entry is handed out with its type flag as it stands in the
// header.
//
// The bytes come from a downloaded file and are not trusted: sizes from headers are never used to
// allocate more than kMaxExtensionSize, entry contents are streamed in caller-sized pieces, and every
// numeric field and header checksum is validated. Objects here are used by one task at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/platform/files.h"

namespace corvantis::tessary::overlord {

// A source of bytes consumed in order.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to buf.size() bytes; 0 only at the end of the source.
  virtual std::expected<size_t, Error> Read(std::span<char> buf) = 0;
};

// Reads an open file; the file stays owned by the caller.
class FileByteReader : public ByteReader {
 public:
  explicit FileByteReader(platform::File& file) : file_(file) {}
  std::expected<size_t, Error> Read(std::span<char> buf) override { return file_.Read(buf); }

 private:
  platform::File& file_;
};

// Reads a buffer that outlives the reader.
class MemoryByteReader : public ByteReader {
 public:
  explicit MemoryByteReader(std::string_view data) : data_(data) {}
  std::expected<size_t, Error> Read(std::span<char> buf) override;

 private:
  std::string_view data_;
};

// The decompressed content of a gzip stream (one or more members). Construct, then Start once; Read
// only after Start succeeded.
class GzipReader : public ByteReader {
 public:
  explicit GzipReader(ByteReader& src);
  ~GzipReader() override;
  GzipReader(const GzipReader&) = delete;
  GzipReader& operator=(const GzipReader&) = delete;

  // Reads until the gzip header is complete. Fails for anything that does not start as a gzip stream.
  Status Start();
  std::expected<size_t, Error> Read(std::span<char> buf) override;

 private:
  // The decompression state; defined with the implementation so that zlib stays out of this header.
  class Impl;
  std::unique_ptr<Impl> impl_;
};

// One tar entry as the caller sees it.
struct TarEntry {
  std::string name;       // path inside the archive, after prefix, pax and GNU long-name records
  std::string linkName;   // target of a link entry
  char typeflag = '0';    // the raw type flag byte of the header
  std::int64_t size = 0;  // bytes of content that follow (0 for entries that carry none)
};

class TarReader {
 public:
  // Largest pax record block or GNU long name accepted.
  static constexpr std::int64_t kMaxExtensionSize = 1 << 20;

  explicit TarReader(ByteReader& src) : src_(src) {}

  // The next entry, skipping whatever the caller left unread of the previous one; nullopt at the
  // regular end of the archive (end blocks, or the end of the stream at an entry boundary). Errors of
  // Next and Read end with where they happened: ` in entry "<name>" at offset <n>`, n being the byte
  // offset of the entry's header in the tar stream, or ` at offset <n>` for a header not yet readable.
  std::expected<std::optional<TarEntry>, Error> Next();
  // Content of the current entry; 0 at its end.
  std::expected<size_t, Error> Read(std::span<char> buf);

 private:
  // Every read of the source goes through readSome, which counts the bytes for offset_.
  std::expected<size_t, Error> readSome(std::span<char> buf);
  Status readFull(std::span<char> buf);
  Status skip(std::int64_t n);
  std::expected<std::string, Error> readExtension(std::int64_t size);
  // The steps of Next: one header block into `blk` (false at the regular end of the archive); the
  // records of an extension header (a "g" header comes back as an entry); the entry of any other header.
  std::expected<bool, Error> readHeader(std::span<char> blk);
  std::expected<std::optional<TarEntry>, Error> takeExtension(char typeflag, std::int64_t size,
                                                              std::string name);
  TarEntry handOut(std::span<const char> blk, std::int64_t size);

  // Extension records read since the last entry handed out, for the entry that follows them.
  struct Extensions {
    std::optional<std::string> paxPath, paxLinkPath, longName, longLink;
    std::optional<std::int64_t> paxSize;
    bool any = false;  // a record was read, so an entry must follow
  };

  ByteReader& src_;
  Extensions pending_;
  std::int64_t remaining_ = 0;  // content bytes of the current entry not yet read
  std::int64_t padding_ = 0;    // block padding after them
  bool ended_ = false;
  // Where errors say they happened: bytes of the archive read so far, where the current header starts,
  // and the name of its entry once the header could be read.
  std::int64_t offset_ = 0;
  std::int64_t entryOffset_ = 0;
  std::optional<std::string> entryName_;
};

// Where an entry named `entryName` lands when unpacked into `dir`: the cleaned join of the two, or
// nullopt when the entry must not be written because it does not land strictly inside `dir` (an
// absolute name, one that climbs out with "..", or one that names `dir` itself).
std::optional<std::string> ExtractionTarget(std::string_view dir, std::string_view entryName);

}  // namespace corvantis::tessary::overlord
