// Files on Windows: wide-character calls with UTF-8 paths at the interface. Files are opened with every
// sharing right, so that a file another task holds open can still be renamed over or removed, as on
// POSIX. The file identity is the volume serial number and the file index of an open handle.
#include "common/platform/files.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <io.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "common/platform/descriptors.h"
#include "common/platform/host.h"
#include "common/platform/paths.h"
#include "common/platform/win32_calls.h"

namespace corvantis::platform {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Opens a handle for status queries only; directories need the backup-semantics flag to be opened.
win32::OwnedHandle OpenForQuery(const std::string& path, bool followLinks) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS;
  if (!followLinks) flags |= FILE_FLAG_OPEN_REPARSE_POINT;
  return win32::OwnedHandle(CreateFileW(win32::Wide(path).c_str(), FILE_READ_ATTRIBUTES, kShareAll, nullptr,
                                        OPEN_EXISTING, flags, nullptr));
}

// Whether the system runs the file by its name: it ends in the executable suffix, in any letter case.
bool NamedExecutable(const std::string& path) {
  const std::string_view suffix = kExeSuffix;
  if (path.size() < suffix.size()) return false;
  return std::equal(
      suffix.begin(), suffix.end(), path.end() - static_cast<std::ptrdiff_t>(suffix.size()),
      [](char a, char b) { return a == static_cast<char>(std::tolower(static_cast<unsigned char>(b))); });
}

// Windows has no permission bits: a directory reads as 0755 and a file as 0644, without the write bits
// when it is read-only. A file the system runs by its name (an ".exe") reads as executable (0755), as the
// C runtime's own stat has it, so that a check for an executable means the same on both platforms.
unsigned ModeOf(DWORD attributes, const std::string& path) {
  const bool dir = (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  unsigned mode = dir || NamedExecutable(path) ? 0755u : 0644u;
  if (attributes & FILE_ATTRIBUTE_READONLY) mode &= ~0222u;
  return mode;
}

FileType TypeOf(DWORD attributes) {
  if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) return FileType::kSymlink;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return FileType::kDirectory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return FileType::kCharDevice;
  return FileType::kRegular;
}

std::expected<BY_HANDLE_FILE_INFORMATION, Error> QueryInfo(std::string_view op, const std::string& path,
                                                           bool followLinks) {
  if (path.find('\0') != std::string::npos) return Fail(PathError(op, path, EINVAL));
  win32::OwnedHandle h = OpenForQuery(path, followLinks);
  if (!h.valid()) return Fail(win32::PathError(op, path, GetLastError()));
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return Fail(win32::PathError(op, path, GetLastError()));
  return info;
}

FileInfo InfoOf(const std::string& path, const BY_HANDLE_FILE_INFORMATION& st, bool followLinks) {
  FileInfo info;
  info.name = BaseName(path);
  DWORD attributes = st.dwFileAttributes;
  if (followLinks) attributes &= ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT);
  info.type = TypeOf(attributes);
  info.mode = ModeOf(attributes, path);
  info.size = (static_cast<std::int64_t>(st.nFileSizeHigh) << 32) | st.nFileSizeLow;
  info.device = st.dwVolumeSerialNumber;
  info.inode = (static_cast<std::uint64_t>(st.nFileIndexHigh) << 32) | st.nFileIndexLow;
  return info;
}

std::string IdentityText(const BY_HANDLE_FILE_INFORMATION& st) {
  return fmt::format("{}-{}-{}", st.dwVolumeSerialNumber, st.nFileIndexHigh, st.nFileIndexLow);
}

std::filesystem::path FsPath(const std::string& path) { return std::filesystem::path(win32::Wide(path)); }

Error TwoPathError(std::string_view op, const std::string& a, const std::string& b, DWORD code) {
  const int err = win32::ErrnoOf(code);
  return Error(fmt::format("{} {} {}: {}", op, a, b, ErrnoText(err)),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric, err);
}

// Opens `path` with CreateFileW and hands the handle to a C library descriptor.
std::expected<int, Error> OpenDescriptor(const std::string& path, DWORD access, DWORD disposition,
                                         int crtFlags, unsigned mode) {
  if (path.find('\0') != std::string::npos) return Fail(PathError("open", path, EINVAL));
  const DWORD attributes =
      (mode & 0200u) || disposition == OPEN_EXISTING ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_READONLY;
  HANDLE h =
      CreateFileW(win32::Wide(path).c_str(), access, kShareAll, nullptr, disposition, attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // Opening a directory as a file is refused with access denied; POSIX says what it is.
    if (code == ERROR_ACCESS_DENIED) {
      const DWORD a = GetFileAttributesW(win32::Wide(path).c_str());
      if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY))
        return Fail(PathError("open", path, EISDIR));
    }
    return Fail(win32::PathError("open", path, code));
  }
  const int fd = win32::DescriptorOf(h, crtFlags);
  if (fd < 0) return Fail(PathError("open", path, EMFILE));
  return fd;
}

std::expected<File, Error> OpenWith(const std::string& path, DWORD access, DWORD disposition, int crtFlags,
                                    unsigned mode) {
  auto fd = OpenDescriptor(path, access, disposition, crtFlags, mode);
  if (!fd) return Fail(fd.error());
  return File(*fd, path);
}

}  // namespace

// Windows has no permission bits for others: who may read a file is its access list's to say, which
// this layer does not read yet; the bits it reports are made up (see ModeOf), so they tell nothing.
bool OthersMayRead(const FileInfo&) { return false; }

std::expected<FileInfo, Error> Stat(const std::string& path) {
  auto st = QueryInfo("stat", path, true);
  if (!st) return Fail(st.error());
  return InfoOf(path, *st, true);
}

std::expected<FileInfo, Error> Lstat(const std::string& path) {
  auto st = QueryInfo("lstat", path, false);
  if (!st) return Fail(st.error());
  return InfoOf(path, *st, false);
}

bool Exists(const std::string& path) {
  return GetFileAttributesW(win32::Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    (void)Close();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() { (void)Close(); }

std::expected<size_t, Error> File::Read(std::span<char> buf) {
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(buf.size(), 1u << 30));
  if (!ReadFile(win32::HandleOf(fd_), buf.data(), want, &got, nullptr)) {
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
    return Fail(win32::PathError("read", path_, code));
  }
  return static_cast<size_t>(got);
}

Status File::Write(std::string_view data) {
  if (int err = win32::WriteFully(win32::HandleOf(fd_), data); err != 0)
    return Fail(PathError("write", path_, err));
  return {};
}

Status File::Sync() {
  if (!FlushFileBuffers(win32::HandleOf(fd_))) return Fail(win32::PathError("sync", path_, GetLastError()));
  return {};
}

Status File::Chmod(unsigned mode) { return platform::Chmod(path_, mode); }

// Windows files have no numeric owner and group: nothing to change.
Status File::Chown(std::uint32_t, std::uint32_t) { return {}; }

Status File::Close() {
  if (fd_ < 0) return {};
  int fd = fd_;
  fd_ = -1;
  if (_close(fd) != 0) return Fail(PathError("close", path_, errno));
  return {};
}

std::expected<File, Error> OpenRead(const std::string& path) {
  return OpenWith(path, GENERIC_READ, OPEN_EXISTING, _O_RDONLY, 0);
}

std::expected<File, Error> CreateTruncate(const std::string& path, unsigned mode) {
  return OpenWith(path, GENERIC_WRITE, CREATE_ALWAYS, _O_WRONLY, mode);
}

std::expected<File, Error> LockExclusive(const std::string& path, unsigned mode) {
  auto fd = OpenDescriptor(path, GENERIC_READ | GENERIC_WRITE, OPEN_ALWAYS, _O_RDWR, mode);
  if (!fd) return Fail(fd.error());
  File file(*fd, path);
  // A lock on the first byte, which the system releases when the handle closes or the process ends.
  OVERLAPPED at{};
  if (!LockFileEx(win32::HandleOf(*fd), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) {
      return Fail(
          Error(fmt::format("{} is locked by another process", path), ErrorKind::kGeneric, EWOULDBLOCK));
    }
    return Fail(win32::PathError("lock", path, code));
  }
  return file;
}

std::expected<File, Error> OpenTruncate(const std::string& path) {
  return OpenWith(path, GENERIC_WRITE, TRUNCATE_EXISTING, _O_WRONLY, 0);
}

std::expected<std::string, Error> ReadLink(const std::string& path) {
  std::error_code ec;
  auto target = std::filesystem::read_symlink(FsPath(path), ec);
  if (ec) return Fail(PathError("readlink", path, ec.value() == ERROR_NOT_A_REPARSE_POINT ? EINVAL : EIO));
  return win32::Narrow(target.native());
}

// Windows flushes a directory's entries with the metadata of the files in it (a rename is on disk once
// MoveFileExW with MOVEFILE_WRITE_THROUGH returns): only that the directory exists is checked.
Status SyncDir(const std::string& path) {
  auto st = QueryInfo("open", path, true);
  if (!st) return Fail(st.error());
  return {};
}

Status Link(const std::string& oldPath, const std::string& newPath) {
  if (!CreateHardLinkW(win32::Wide(newPath).c_str(), win32::Wide(oldPath).c_str(), nullptr)) {
    return Fail(TwoPathError("link", oldPath, newPath, GetLastError()));
  }
  return {};
}

// A target that another process holds open without delete sharing (a reader using the C library, a
// virus scanner, an indexer) cannot be replaced until it lets go, which such programs do within
// moments: the replacement is tried again for up to a second before the failure is returned.
Status Rename(const std::string& oldPath, const std::string& newPath) {
  const std::wstring from = win32::Wide(oldPath), to = win32::Wide(newPath);
  for (int tries = 0;; ++tries) {
    if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    const DWORD code = GetLastError();
    if ((code != ERROR_SHARING_VIOLATION && code != ERROR_ACCESS_DENIED) || tries == 100) {
      return Fail(TwoPathError("rename", oldPath, newPath, code));
    }
    Sleep(10);
  }
}

// Only the owner's write bit has a meaning: without it the file is read-only.
Status Chmod(const std::string& path, unsigned mode) {
  const std::wstring w = win32::Wide(path);
  const DWORD a = GetFileAttributesW(w.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return Fail(win32::PathError("chmod", path, GetLastError()));
  DWORD next =
      (mode & 0200u) ? (a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY)) : (a | FILE_ATTRIBUTE_READONLY);
  if (next == 0) next = FILE_ATTRIBUTE_NORMAL;
  if (next != a && !SetFileAttributesW(w.c_str(), next))
    return Fail(win32::PathError("chmod", path, GetLastError()));
  return {};
}

Status MakeDir(const std::string& path, unsigned) {
  if (!CreateDirectoryW(win32::Wide(path).c_str(), nullptr)) {
    return Fail(win32::PathError("mkdir", path, GetLastError()));
  }
  return {};
}

Status MakeDirAll(const std::string& path, unsigned mode) {
  const DWORD a = GetFileAttributesW(win32::Wide(path).c_str());
  if (a != INVALID_FILE_ATTRIBUTES) {
    if (a & FILE_ATTRIBUTE_DIRECTORY) return {};
    return Fail(PathError("mkdir", path, ENOTDIR));
  }
  std::string parent = DirName(path);
  if (parent != "." && parent.size() < CleanPath(path).size()) {
    if (auto made = MakeDirAll(parent, mode); !made) return made;
  }
  if (!CreateDirectoryW(win32::Wide(path).c_str(), nullptr)) {
    const DWORD code = GetLastError();
    const DWORD now = GetFileAttributesW(win32::Wide(path).c_str());
    if (code == ERROR_ALREADY_EXISTS && now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY))
      return {};
    return Fail(win32::PathError("mkdir", path, code));
  }
  return {};
}

Status Remove(const std::string& path) {
  const std::wstring w = win32::Wide(path);
  if (DeleteFileW(w.c_str())) return {};
  const DWORD fileErr = GetLastError();
  if (RemoveDirectoryW(w.c_str())) return {};
  const DWORD dirErr = GetLastError();
  return Fail(win32::PathError("remove", path, dirErr == ERROR_DIRECTORY ? fileErr : dirErr));
}

namespace {

// Removes one file as POSIX does: its name goes at once, also while another handle (a log file of this
// process) keeps it open, so that its directory can go too. Where the system cannot, the name goes
// when the last handle closes.
DWORD RemoveFile(const std::wstring& path) {
  win32::OwnedHandle h(CreateFileW(path.c_str(), DELETE, kShareAll, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return GetLastError();
  FILE_DISPOSITION_INFO_EX posix{FILE_DISPOSITION_FLAG_DELETE | FILE_DISPOSITION_FLAG_POSIX_SEMANTICS |
                                 FILE_DISPOSITION_FLAG_IGNORE_READONLY_ATTRIBUTE};
  // FileDispositionInfoEx, which mingw-w64 declares only for later Windows versions than it targets.
  constexpr auto kDispositionEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
  if (SetFileInformationByHandle(h.get(), kDispositionEx, &posix, sizeof posix)) return 0;
  FILE_DISPOSITION_INFO plain{TRUE};
  if (SetFileInformationByHandle(h.get(), FileDispositionInfo, &plain, sizeof plain)) return 0;
  return GetLastError();
}

DWORD RemoveTree(const std::wstring& path) {
  const DWORD a = GetFileAttributesW(path.c_str());
  if (a == INVALID_FILE_ATTRIBUTES) return GetLastError();
  // A link to a directory is removed itself, never followed.
  if ((a & FILE_ATTRIBUTE_DIRECTORY) && !(a & FILE_ATTRIBUTE_REPARSE_POINT)) {
    WIN32_FIND_DATAW data{};
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
      DWORD first = 0;
      do {
        const std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        const DWORD err = RemoveTree(path + L"\\" + name);
        if (first == 0 && err != 0 && err != ERROR_FILE_NOT_FOUND) first = err;
      } while (FindNextFileW(find, &data));
      FindClose(find);
      if (first != 0) return first;
    }
    if (a & FILE_ATTRIBUTE_READONLY)
      SetFileAttributesW(path.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    return RemoveDirectoryW(path.c_str()) ? 0 : GetLastError();
  }
  if (a & FILE_ATTRIBUTE_DIRECTORY) return RemoveDirectoryW(path.c_str()) ? 0 : GetLastError();
  return RemoveFile(path);
}

}  // namespace

Status RemoveAll(const std::string& path) {
  const DWORD err = RemoveTree(win32::Wide(path));
  if (err != 0 && err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) {
    return Fail(win32::PathError("unlinkat", path, err));
  }
  return {};
}

std::expected<std::vector<std::string>, Error> ReadDirNames(const std::string& path) {
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW(win32::Wide(JoinPath(path, "*")).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    // An empty directory has no entry at all (not even "."): on a drive root.
    if (code == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
    if (code == ERROR_PATH_NOT_FOUND || code == ERROR_DIRECTORY) {
      const DWORD a = GetFileAttributesW(win32::Wide(path).c_str());
      if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY))
        return Fail(PathError("open", path, ENOTDIR));
    }
    return Fail(win32::PathError("open", path, code));
  }
  std::vector<std::string> names;
  do {
    std::string n = win32::Narrow(data.cFileName);
    if (n == "." || n == "..") continue;
    names.push_back(std::move(n));
  } while (FindNextFileW(find, &data));
  const DWORD code = GetLastError();
  FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return Fail(win32::PathError("readdirent", path, code));
  std::sort(names.begin(), names.end());
  return names;
}

std::expected<int, Error> OpenAppend(const std::string& path, unsigned mode) {
  // Append data only (no plain write right): every write lands at the end, also from other processes.
  return OpenDescriptor(path, GENERIC_READ | FILE_APPEND_DATA, OPEN_ALWAYS, _O_RDWR | _O_APPEND, mode);
}

std::expected<PollStatus, Error> StatForPoll(const std::string& path) {
  auto st = QueryInfo("stat", path, true);
  if (!st) return Fail(st.error());
  PollStatus s;
  s.isDir = (st->dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // The kind of entry in the bits POSIX puts it in, so that a change of kind is a change of mode.
  s.mode = (s.isDir ? 0040000u : 0100000u) | ModeOf(st->dwFileAttributes, path);
  s.size = (static_cast<int64_t>(st->nFileSizeHigh) << 32) | st->nFileSizeLow;
  s.mtimeNs = win32::UnixNanos(st->ftLastWriteTime);
  s.identity = IdentityText(*st);
  return s;
}

std::expected<std::string, Error> FileIdentity(const std::string& path) {
  win32::OwnedHandle h = OpenForQuery(path, true);
  if (!h.valid()) return Fail(win32::SysError("open", GetLastError()));
  BY_HANDLE_FILE_INFORMATION st{};
  if (!GetFileInformationByHandle(h.get(), &st)) return Fail(win32::SysError("fstat", GetLastError()));
  return IdentityText(st);
}

}  // namespace corvantis::platform
