/*
 * Carries out files.h with POSIX calls. Status queries turn a struct stat into a FileInfo through
 * TypeOf and InfoOf. A File owns one descriptor, gives it up in Close and is handed over by
 * moving. The open functions go through posix::Open and wrap its descriptor in a File. Errors name
 * the operation, the path and errno.
 */
#include "common/platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include "common/platform/descriptors.h"
#include "common/platform/paths.h"
#include "common/platform/posix_calls.h"

namespace corvantis::platform {

namespace {

// Tests the kind bits one macro at a time; a kind that none of them matches is kOther.
FileType TypeOf(mode_t m) {
  if (S_ISREG(m)) return FileType::kRegular;
  if (S_ISDIR(m)) return FileType::kDirectory;
  if (S_ISLNK(m)) return FileType::kSymlink;
  if (S_ISFIFO(m)) return FileType::kNamedPipe;
  if (S_ISSOCK(m)) return FileType::kSocket;
  if (S_ISCHR(m)) return FileType::kCharDevice;
  if (S_ISBLK(m)) return FileType::kBlockDevice;
  return FileType::kOther;
}

FileInfo InfoOf(const std::string& path, const struct stat& st) {
  FileInfo info;
  info.name = BaseName(path);
  info.type = TypeOf(st.st_mode);
  // Only the permission, set-id and sticky bits stay: st_mode 0104755 (a set-user-id regular file)
  // gives 04755.
  info.mode = static_cast<unsigned>(st.st_mode) & 07777u;
  info.size = static_cast<std::int64_t>(st.st_size);
  info.device = static_cast<std::uint64_t>(st.st_dev);
  info.inode = static_cast<std::uint64_t>(st.st_ino);
  info.owner = static_cast<std::uint32_t>(st.st_uid);
  info.group = static_cast<std::uint32_t>(st.st_gid);
  return info;
}

}  // namespace

bool OthersMayRead(const FileInfo& info) { return (info.mode & S_IROTH) != 0; }

std::expected<FileInfo, Error> Stat(const std::string& path) {
  struct stat st;
  // c_str would end the path at an embedded NUL and stat a shorter path, so such a path is refused
  // with EINVAL first.
  if (path.find('\0') != std::string::npos) return Fail(PathError("stat", path, EINVAL));
  if (::stat(path.c_str(), &st) != 0) return Fail(PathError("stat", path, errno));
  return InfoOf(path, st);
}

std::expected<FileInfo, Error> Lstat(const std::string& path) {
  struct stat st;
  if (path.find('\0') != std::string::npos) return Fail(PathError("lstat", path, EINVAL));
  if (::lstat(path.c_str(), &st) != 0) return Fail(PathError("lstat", path, errno));
  return InfoOf(path, st);
}

// Uses lstat so that a dangling symbolic link counts; any failure, a denied search included, reads
// as false.
bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)Close();  // a caller that cares closes first; the descriptor is gone either way
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() { (void)Close(); }  // a destructor has no one to tell; callers that care call Close

std::expected<size_t, Error> File::Read(std::span<char> buf) {
  for (;;) {
    // Returns after the first successful read, which may fill less than the buffer; only EINTR is
    // retried.
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Fail(PathError("read", path_, errno));
  }
}

Status File::Write(std::string_view data) {
  if (int err = posix::WriteFully(fd_, data); err != 0) return Fail(PathError("write", path_, err));
  return {};
}

Status File::Sync() {
  if (::fsync(fd_) != 0) return Fail(PathError("sync", path_, errno));
  return {};
}

Status File::Chmod(unsigned mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0) return Fail(PathError("chmod", path_, errno));
  return {};
}

Status File::Chown(std::uint32_t owner, std::uint32_t group) {
  if (::fchown(fd_, static_cast<uid_t>(owner), static_cast<gid_t>(group)) != 0) {
    return Fail(PathError("chown", path_, errno));
  }
  return {};
}

Status File::Close() {
  if (fd_ < 0) return {};
  // fd_ becomes -1 before close, so a second Close, the destructor or a move-assignment never
  // closes the number again, even after a failed close.
  int fd = fd_;
  fd_ = -1;
  // The descriptor is gone after close(2) whatever it reports, so it is never retried.
  if (::close(fd) != 0 && errno != EINTR) return Fail(PathError("close", path_, errno));
  return {};
}

namespace {
// mode matters only with O_CREAT; the File takes ownership of the descriptor.
std::expected<File, Error> OpenWith(const std::string& path, int flags, unsigned mode) {
  auto fd = posix::Open(path, flags, mode);
  if (!fd) return Fail(fd.error());
  return File(*fd, path);
}
}  // namespace

std::expected<File, Error> OpenRead(const std::string& path) { return OpenWith(path, O_RDONLY, 0); }

std::expected<File, Error> CreateTruncate(const std::string& path, unsigned mode) {
  return OpenWith(path, O_WRONLY | O_CREAT | O_TRUNC, mode);
}

std::expected<File, Error> LockExclusive(const std::string& path, unsigned mode) {
  auto fd = posix::Open(path, O_RDWR | O_CREAT, mode);
  if (!fd) return Fail(fd.error());
  // The File owns the descriptor from here, so each failing return after the lock attempt closes
  // it.
  File file(*fd, path);
  int rc;
  do {
    // LOCK_NB makes a held lock fail at once with EWOULDBLOCK; an interruption by a signal is
    // retried.
    rc = ::flock(*fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    if (err == EWOULDBLOCK)
      return Fail(Error(fmt::format("{} is locked by another process", path), ErrorKind::kGeneric, err));
    return Fail(PathError("lock", path, err));
  }
  return file;
}

std::expected<File, Error> OpenTruncate(const std::string& path) {
  return OpenWith(path, O_WRONLY | O_TRUNC, 0);
}

std::expected<std::string, Error> ReadLink(const std::string& path) {
  // readlink writes no terminating NUL and does not report truncation, so a result as long as the
  // buffer may be cut and only a shorter one is kept. A 300-byte target fills all 256 bytes at
  // first, then fits in 512.
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return Fail(PathError("readlink", path, errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);  // possibly cut short: ask again with more room
  }
}

Status SyncDir(const std::string& path) {
  // O_DIRECTORY makes a path that is not a directory fail at open. A failed sync returns before
  // Close, which leaves the destructor to close the descriptor.
  auto dir = OpenWith(path, O_RDONLY | O_DIRECTORY, 0);
  if (!dir) return Fail(dir.error());
  if (auto synced = dir->Sync(); !synced) return synced;
  return dir->Close();
}

Status Link(const std::string& oldPath, const std::string& newPath) {
  if (::link(oldPath.c_str(), newPath.c_str()) != 0) {
    int err = errno;
    return Fail(Error(fmt::format("link {} {}: {}", oldPath, newPath, ErrnoText(err)),
                      err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric, err));
  }
  return {};
}

Status Rename(const std::string& oldPath, const std::string& newPath) {
  if (::rename(oldPath.c_str(), newPath.c_str()) != 0) {
    int err = errno;
    return Fail(Error(fmt::format("rename {} {}: {}", oldPath, newPath, ErrnoText(err)),
                      err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric, err));
  }
  return {};
}

Status Chmod(const std::string& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) != 0) return Fail(PathError("chmod", path, errno));
  return {};
}

Status MakeDirAll(const std::string& path, unsigned mode) {
  struct stat st;
  // An existing directory ends the recursion, and any other existing entry fails with ENOTDIR. A
  // stat failure of any kind goes on to create the directory.
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirName(path);
  // Parents are made first, stopping at ".", at a lone separator, or at a path that DirName cannot
  // shorten. For "a/b/c" with nothing present, the order is "a", "a/b", then "a/b/c".
  if (parent != path && parent != "." && !(parent.size() == 1 && IsPathSeparator(parent[0]))) {
    if (auto made = MakeDirAll(parent, mode); !made) return made;
  }
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) {
    int err = errno;
    // Another task may have created it meanwhile.
    if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", path, err));
  }
  return {};
}

Status RemoveAll(const std::string& path) {
  std::error_code ec;
  // remove_all reports no error for a missing path; any failure is reported as unlinkat with the
  // error's value.
  std::filesystem::remove_all(path, ec);
  if (ec) return Fail(PathError("unlinkat", path, ec.value()));
  return {};
}

std::expected<std::vector<std::string>, Error> ReadDirNames(const std::string& path) {
  auto opened = posix::Open(path, O_RDONLY | O_DIRECTORY);
  if (!opened) return Fail(opened.error());
  const int fd = *opened;
  // On success the DIR owns fd and closedir closes it; on failure fd is still this code's to
  // close.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail(PathError("fdopendir", path, err));
  }
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on error; setting errno to 0 beforehand tells the
    // two apart.
    errno = 0;
    struct dirent* ent = ::readdir(dir);
    if (ent == nullptr) {
      int err = errno;
      ::closedir(dir);
      if (err != 0) return Fail(PathError("readdirent", path, err));
      break;
    }
    std::string_view n = ent->d_name;
    if (n == "." || n == "..") continue;
    names.emplace_back(n);
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<int, Error> OpenAppend(const std::string& path, unsigned mode) {
  return posix::Open(path, O_RDWR | O_APPEND | O_CREAT, mode);
}

Status MakeDir(const std::string& path, unsigned mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return Fail(PathError("mkdir", path, errno));
  return {};
}

Status Remove(const std::string& path) {
  // unlink goes first and rmdir runs only when it fails, so both a file and an empty directory can
  // go. A non-empty directory reports rmdir's ENOTEMPTY.
  if (::unlink(path.c_str()) == 0) return {};
  int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  int rmdirErr = errno;
  // Report the error that fits what is there: rmdir's for a directory, unlink's otherwise.
  return Fail(PathError("remove", path, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr));
}

namespace {

// "<device>-<inode high 32 bits>-<inode low 32 bits>".
std::string IdentityText(const struct stat& st) {
  uint64_t ino = st.st_ino;
  return fmt::format("{}-{}-{}", static_cast<uint64_t>(st.st_dev), static_cast<uint32_t>(ino >> 32),
                     static_cast<uint32_t>(ino & 0xffffffffu));
}

}  // namespace

// Unlike FileInfo.mode, mode keeps the kind bits, so a file replaced by a directory changes mode.
// The identity comes from the same stat result, with no second call.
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
  s.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  s.identity = IdentityText(st);
  return s;
}

std::expected<std::string, Error> FileIdentity(const std::string& path) {
  // O_PATH opens the entry without reading it, so the file itself needs no read permission; the
  // descriptor serves only fstat.
  int fd = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0) return Fail(posix::SysError("open", errno));
  struct stat st {};
  int rc = ::fstat(fd, &st);
  int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(posix::SysError("fstat", err));
  return IdentityText(st);
}

}  // namespace corvantis::platform
