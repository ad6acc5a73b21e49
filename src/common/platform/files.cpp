// The parts of files.h that are the same on every platform.
#include "common/platform/files.h"

#include <span>
#include <vector>

namespace corvantis::platform {

// Letters come in the switch's order, then u, g, c, t and ?, and bit 8 of mode is the owner's read
// bit. A directory with mode 01777 gives "dt" then "rwxrwxrwx". A regular file with mode 0644 has
// no letter, so '-' leads: "-rw-r--r--".
std::string ModeText(const FileInfo& info) {
  std::string out;
  // Type letters in a fixed order, then the permission triples.
  switch (info.type) {
    case FileType::kDirectory:
      out += 'd';
      break;
    case FileType::kSymlink:
      out += 'L';
      break;
    case FileType::kBlockDevice:
      out += 'D';
      break;
    case FileType::kCharDevice:
      out += 'D';
      break;
    case FileType::kNamedPipe:
      out += 'p';
      break;
    case FileType::kSocket:
      out += 'S';
      break;
    default:
      break;
  }
  if (info.mode & 04000u) out += 'u';
  if (info.mode & 02000u) out += 'g';
  if (info.type == FileType::kCharDevice) out += 'c';
  if (info.mode & 01000u) out += 't';
  if (info.type == FileType::kOther) out += '?';
  if (out.empty()) out += '-';
  static constexpr char kRwx[] = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (info.mode & (1u << (8 - i))) ? kRwx[i] : '-';
  return out;
}

// Reads 64 KiB at a time until a read returns 0. Any read error drops what was read, and the file
// closes when it leaves scope.
std::expected<std::string, Error> ReadWholeFile(const std::string& path) {
  auto file = OpenRead(path);
  if (!file) return std::unexpected(file.error());
  std::string text;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    auto n = file->Read(std::span<char>(buf));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    text.append(buf.data(), *n);
  }
  return text;
}

}  // namespace corvantis::platform
