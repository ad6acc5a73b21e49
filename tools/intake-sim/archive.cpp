/*
 * Builds gzip-compressed ustar archives in memory. PackFolder walks a folder and PackFiles takes
 * files already held in memory; both append one 512-byte header per entry through appendEntry,
 * then two zero blocks, and hand the whole tar to Gzip. appendEntry relies on putField and
 * putOctal writing into a zeroed block, so any byte they do not write stays NUL. The functions
 * share no state.
 */
#include "intake-sim/archive.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "common/platform/files.h"

namespace corvantis::intakesim {

namespace fs = std::filesystem;

namespace {

// 2024-01-01T00:00:00Z: a fixed time for every entry keeps the bytes reproducible.
constexpr std::uint64_t kEntryTime = 1704067200;

// Copies at most length bytes and adds no terminator. A shorter text is ended by the block's zero
// bytes, and a text of exactly length bytes fills the field.
void putField(std::string& block, size_t offset, size_t length, std::string_view text) {
  std::memcpy(block.data() + offset, text.data(), std::min(length, text.size()));
}

void putOctal(std::string& block, size_t offset, size_t length, std::uint64_t value) {
  // Writes length-1 zero-padded octal digits and leaves the last byte NUL, so mode 0644 in an
  // 8-byte field becomes "0000644" followed by a NUL.
  putField(block, offset, length, fmt::format("{:0{}o}", value, length - 1));
}

// Splits `name` into the ustar prefix and name fields; false when it cannot be split to fit.
bool splitName(const std::string& name, std::string& prefix, std::string& rest) {
  if (name.size() <= 100) {
    prefix.clear();
    rest = name;
    return true;
  }
  // Takes the first slash from the left where the prefix fits 155 bytes and a non-empty rest fits
  // 100. A 130-byte name whose first slash is at 40 splits into 40 and 89 bytes.
  for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
    if (slash <= 155 && name.size() - slash - 1 <= 100 && slash + 1 < name.size()) {
      prefix = name.substr(0, slash);
      rest = name.substr(slash + 1);
      return true;
    }
  }
  return false;
}

Status appendEntry(std::string& out, const std::string& name, char typeflag, unsigned mode,
                   std::string_view content) {
  std::string prefix, rest;
  if (!splitName(name, prefix, rest)) return Fail(fmt::format("archive entry name too long: {}", name));
  std::string block(512, '\0');
  putField(block, 0, 100, rest);
  putOctal(block, 100, 8, mode & 07777);
  putOctal(block, 108, 8, 0);
  putOctal(block, 116, 8, 0);
  putOctal(block, 124, 12, content.size());
  putOctal(block, 136, 12, kEntryTime);
  block[156] = typeflag;
  putField(block, 257, 6, std::string_view("ustar\0", 6));
  putField(block, 263, 2, "00");
  putField(block, 345, 155, prefix);
  // The checksum is summed with its own field read as eight spaces, then written as six octal
  // digits, a NUL and a space.
  std::memset(block.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : block) sum += c;
  putField(block, 148, 6, fmt::format("{:06o}", sum));
  block[154] = '\0';
  block[155] = ' ';
  out += block;
  out += content;
  // Pads the content to whole blocks: 700 bytes get 324 zeros, while 1024 bytes or empty content
  // get none.
  out.append((512 - content.size() % 512) % 512, '\0');
  return {};
}

}  // namespace

std::expected<std::string, Error> Gzip(std::string_view data) {
  z_stream zs{};
  // 15 + 16: a gzip header and trailer around the deflate stream.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail("gzip: cannot start the compressor");
  }
  // deflateBound sizes the buffer for the whole output, so one deflate call with Z_FINISH can end
  // the stream.
  std::string out(deflateBound(&zs, data.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return Fail("gzip: the compressor did not finish");
  return out;
}

std::expected<std::string, Error> PackFiles(const std::vector<ArchiveFile>& files) {
  std::string tar;
  for (const ArchiveFile& f : files) {
    if (auto s = appendEntry(tar, f.name, '0', f.mode, f.content); !s) return std::unexpected(s.error());
  }
  // Two zero blocks end the archive.
  tar.append(1024, '\0');
  return Gzip(tar);
}

std::expected<std::string, Error> PackFolder(const std::string& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return Fail(fmt::format("module folder {} does not exist", folder));
  std::vector<fs::path> paths;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    paths.push_back(it->path());
  }
  if (ec) return Fail(fmt::format("cannot list module folder {}: {}", folder, ec.message()));
  // Sorting makes the entry order independent of the order in which the file system lists entries.
  std::sort(paths.begin(), paths.end());
  std::string tar;
  for (const fs::path& path : paths) {
    const std::string name = path.lexically_relative(folder).generic_string();
    // symlink_status sees a link itself rather than its target, so links reach the refusal below.
    const fs::file_status st = fs::symlink_status(path, ec);
    if (ec) return Fail(fmt::format("cannot read {}: {}", path.string(), ec.message()));
    const auto mode = static_cast<unsigned>(st.permissions());
    if (fs::is_directory(st)) {
      if (auto s = appendEntry(tar, name + "/", '5', mode, ""); !s) return std::unexpected(s.error());
    } else if (fs::is_regular_file(st)) {
      auto content = platform::ReadWholeFile(path.string());
      if (!content) return Fail(fmt::format("cannot read {}: {}", path.string(), content.error().text()));
      if (auto s = appendEntry(tar, name, '0', mode, *content); !s) return std::unexpected(s.error());
    } else {
      return Fail(fmt::format("{} is neither a file nor a directory", path.string()));
    }
  }
  tar.append(1024, '\0');
  return Gzip(tar);
}

}  // namespace corvantis::intakesim
