#include "common/cio/cio.h"

#include <fmt/format.h>

#include <array>
#include <vector>

#include "common/platform/files.h"
#include "common/platform/paths.h"

namespace corvantis::cio {

namespace {

Status writeThenRename(std::string_view text, const std::string& path, const std::string& tmpPath,
                       unsigned perm) {
  auto file = platform::CreateTruncate(tmpPath, perm);
  if (!file) return Fail(file.error());
  if (auto w = file->Write(text); !w) return w;
  if (auto c = file->Close(); !c) return c;
  return platform::Rename(tmpPath, path);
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

Status StringWrite(std::string_view text, const std::string& path, unsigned perm) {
  const std::string tmpPath = path + ".tmp";
  Status first = writeThenRename(text, path, tmpPath, perm);
  if (first) return first;
  const std::string dir = platform::DirName(path);
  auto dirInfo = platform::Stat(dir);
  if (dirInfo || !dirInfo.error().Is(ErrorKind::kNotFound)) return first;
  if (!platform::MakeDirAll(dir, 0755)) return first;
  return writeThenRename(text, path, tmpPath, perm);
}

std::expected<std::string, Error> StringReadTruncated(const std::string& path, size_t length) {
  auto file = platform::OpenRead(path);
  if (!file) return Fail(file.error());
  std::string buf(length, '\0');
  auto n = file->Read(std::span<char>(buf.data(), buf.size()));
  if (!n) return Fail(n.error());
  buf.resize(*n);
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
