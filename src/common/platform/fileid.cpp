/*
 * Gives the file change poller a path's status and identity. StatForPoll reads one stat that
 * follows symbolic links and copies the kind, the full mode, the size and the modification time in
 * nanoseconds. FileIdentity opens the path with O_PATH and formats the device and inode from
 * fstat. Failures carry the errno value, and a missing entry has kind kNotFound.
 */
#include "common/platform/fileid.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/platform/io.h"

namespace corvantis::platform {
namespace {

Error SyscallError(const char* call, int err) {
  return Error(fmt::format("{}: {}", call, ErrnoText(err)), err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric,
               err);
}

}  // namespace

std::expected<PollStatus, Error> StatForPoll(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    Error e = PathError("stat", path, err);
    // A missing parent directory also means the path does not exist.
    if (err == ENOTDIR) e = Error(e.text(), ErrorKind::kNotFound, err);
    return Fail(e);
  }
  PollStatus s;
  s.isDir = S_ISDIR(st.st_mode);
  s.mode = st.st_mode;
  s.size = st.st_size;
  // Seconds and nanoseconds join into one count: 2 s and 5 ns give 2000000005.
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return s;
}

std::expected<std::string, Error> FileIdentity(const std::string& path) {
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return Fail(SyscallError("open", errno));
  struct stat st {};
  int rc = ::fstat(fd, &st);
  // errno is saved before close, which could overwrite it.
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(SyscallError("fstat", err));
  uint64_t ino = st.st_ino;
  return fmt::format("{}-{}-{}", static_cast<uint64_t>(st.st_dev), static_cast<uint32_t>(ino >> 32),
                     static_cast<uint32_t>(ino & 0xffffffffu));
}

}  // namespace corvantis::platform
