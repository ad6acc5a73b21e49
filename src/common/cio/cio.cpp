#include "common/cio/cio.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "common/platform/files.h"
#include "common/platform/paths.h"

namespace corvantis::cio {

namespace {

// As many links as the system itself follows in one path.
constexpr int kMaxLinks = 40;

// The file a write to `path` lands in: symbolic links followed to the end of the chain, whose last
// element may not exist yet.
std::expected<std::string, Error> resolveLinks(std::string path) {
  for (int followed = 0; followed < kMaxLinks; ++followed) {
    auto info = platform::Lstat(path);
    if (!info || info->type != platform::FileType::kSymlink) return path;
    auto target = platform::ReadLink(path);
    if (!target) return Fail(target.error());
    path = platform::IsAbsPath(*target) ? *target : platform::JoinPath(platform::DirName(path), *target);
  }
  return Fail(fmt::format("open {}: too many levels of symbolic links", path));
}

Status fill(platform::File& file, std::string_view text, Durability durability) {
  Status written = file.Write(text);
  if (written && durability == Durability::kSync) written = file.Sync();
  Status closed = file.Close();
  return written ? closed : written;
}

// How far an attempt through the temporary file got before it failed.
enum class Step {
  kTemporary,  // no temporary file could be made
  kOwner,      // the existing file's owner could not be given to it
  kLater,      // writing, flushing or renaming failed
};

struct Failure {
  Error error;
  Step step;
};

std::expected<void, Failure> writeThenRename(std::string_view text, const std::string& target,
                                             const std::optional<platform::FileInfo>& existing, unsigned perm,
                                             Durability durability) {
  const std::string tmpPath = target + ".tmp";
  auto file = platform::CreateTruncate(tmpPath, perm);
  if (!file) return std::unexpected(Failure{file.error(), Step::kTemporary});
  auto fail = [&](Status failed, Step step) {
    // Cleaning up after the failure that is returned: that failure is the one to report.
    (void)file->Close();
    (void)platform::Remove(tmpPath);
    return std::unexpected(Failure{failed.error(), step});
  };
  // The owner first: giving a file away clears its set-user-id and set-group-id bits.
  if (existing) {
    if (auto owned = file->Chown(existing->owner, existing->group); !owned) return fail(owned, Step::kOwner);
  }
  if (auto moded = file->Chmod(existing ? existing->mode : perm); !moded) return fail(moded, Step::kLater);
  if (auto filled = fill(*file, text, durability); !filled) return fail(filled, Step::kLater);
  if (auto renamed = platform::Rename(tmpPath, target); !renamed) return fail(renamed, Step::kLater);
  if (durability == Durability::kSync) {
    if (auto synced = platform::SyncDir(platform::DirName(target)); !synced) {
      return std::unexpected(Failure{synced.error(), Step::kLater});
    }
  }
  return {};
}

std::expected<void, Failure> writeFile(std::string_view text, const std::string& target, unsigned perm,
                                       Durability durability) {
  std::optional<platform::FileInfo> existing;
  if (auto info = platform::Stat(target); info && info->IsRegular()) existing = *info;
  auto replaced = writeThenRename(text, target, existing, perm, durability);
  if (replaced || replaced.error().step == Step::kLater || !existing) return replaced;
  // No new file beside it, or not one with its owner: the file itself may still take the contents.
  auto file = platform::OpenTruncate(target);
  if (!file) return replaced;
  if (auto filled = fill(*file, text, durability); !filled) {
    return std::unexpected(Failure{filled.error(), Step::kLater});
  }
  return {};
}

Status copyFileContents(const std::string& src, const std::string& dst) {
  auto in = platform::OpenRead(src);
  if (!in) return Fail(in.error());
  auto out = platform::CreateTruncate(dst, 0666);
  if (!out) return Fail(out.error());
  Status result = [&]() -> Status {
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = in->Read(buf);
      if (!n) return Fail(n.error());
      if (*n == 0) break;
      if (auto w = out->Write(std::string_view(buf.data(), *n)); !w) return w;
    }
    return out->Sync();
  }();
  // A close error of the destination counts only when nothing failed before it.
  Status closed = out->Close();
  if (!result) return result;
  return closed;
}

}  // namespace

Status StringWrite(std::string_view text, const std::string& path, unsigned perm, Durability durability) {
  auto target = resolveLinks(path);
  if (!target) return Fail(target.error());
  auto first = writeFile(text, *target, perm, durability);
  if (first) return {};
  const std::string dir = platform::DirName(*target);
  auto dirInfo = platform::Stat(dir);
  if (dirInfo || !dirInfo.error().Is(ErrorKind::kNotFound)) return Fail(first.error().error);
  if (!platform::MakeDirAll(dir, 0755)) return Fail(first.error().error);
  if (auto second = writeFile(text, *target, perm, durability); !second) return Fail(second.error().error);
  return {};
}

std::expected<std::string, Error> StringReadTruncated(const std::string& path, size_t length) {
  auto file = platform::OpenRead(path);
  if (!file) return Fail(file.error());
  // Most files read here are far smaller than their limit (a state file of a few KiB against 4 MiB):
  // the buffer starts small and grows only while reads fill it, so a read costs about what the file
  // holds. A read that comes back short is taken as the end, as the one read of a whole buffer would.
  constexpr size_t kFirstRead = 16 * 1024;
  std::string buf;
  size_t got = 0;
  for (size_t want = std::min(length, kFirstRead); got < length; want = std::min(length, 2 * want)) {
    buf.resize(want);
    auto n = file->Read(std::span<char>(buf.data() + got, want - got));
    if (!n) return Fail(n.error());
    got += *n;
    if (got < want) break;
  }
  buf.resize(got);
  return buf;
}

Status LinkOrCopyFile(const std::string& src, const std::string& dst) {
  auto srcInfo = platform::Stat(src);
  if (!srcInfo) return Fail(srcInfo.error());
  if (!srcInfo->IsRegular()) {
    return Fail(fmt::format("LinkOrCopyFile: non-regular source file {} (\"{}\")", srcInfo->name,
                            platform::ModeText(*srcInfo)));
  }
  auto dstInfo = platform::Stat(dst);
  if (!dstInfo) {
    if (!dstInfo.error().Is(ErrorKind::kNotFound)) return Fail(dstInfo.error());
  } else {
    if (!dstInfo->IsRegular()) {
      return Fail(fmt::format("LinkOrCopyFile: non-regular destination file {} (\"{}\")", dstInfo->name,
                              platform::ModeText(*dstInfo)));
    }
    if (srcInfo->SameFile(*dstInfo)) return {};
  }
  if (platform::Link(src, dst)) return {};
  return copyFileContents(src, dst);
}

}  // namespace corvantis::cio
