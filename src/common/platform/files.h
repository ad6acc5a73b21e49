// Files and directories: status and identity, open and create, whole-buffer reads and writes, locks,
// links, renames, permission bits, directory creation, listings and removal.
//
// Every descriptor is close-on-exec. Errors name the operation, the path and the system's reason, e.g.
// "open /data/modules/x/1.0/module.tgz: permission denied"; a missing file has ErrorKind::kNotFound.
// The functions keep no state and are safe from any task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace corvantis::platform {

enum class FileType {
  kRegular,
  kDirectory,
  kSymlink,
  kNamedPipe,
  kSocket,
  kCharDevice,
  kBlockDevice,
  kOther
};

// What a status query reports about one file.
struct FileInfo {
  std::string name;  // base name of the path that was asked about
  FileType type = FileType::kOther;
  unsigned mode = 0;  // permission bits with set-user-id, set-group-id and sticky (07777)
  std::int64_t size = 0;
  std::uint64_t device = 0;  // the volume the file lives on
  std::uint64_t inode = 0;   // the file's identity on its volume
  std::uint32_t owner = 0;   // the owning user's and group's numbers
  std::uint32_t group = 0;

  bool IsRegular() const { return type == FileType::kRegular; }
  bool IsDir() const { return type == FileType::kDirectory; }
  // Same volume and same file identity: two names of one file.
  bool SameFile(const FileInfo& o) const { return device == o.device && inode == o.inode; }
};

// The usual ls-style text of a mode: type letters ("-" when there are none), then three rwx triples,
// e.g. "-rw-r--r--", "drwxr-xr-x", "prw-------", "Dcrw-rw-rw-".
std::string ModeText(const FileInfo& info);

// True when the file's permissions let users other than its owner and the members of its group read it
// (the "other" read bit).
bool OthersMayRead(const FileInfo& info);

// Status of `path`, symbolic links followed (Stat) or not (Lstat).
std::expected<FileInfo, Error> Stat(const std::string& path);
std::expected<FileInfo, Error> Lstat(const std::string& path);
// True when anything (even a dangling symbolic link) exists at `path`.
bool Exists(const std::string& path);

// An open file; closes itself when destroyed (errors ignored; call Close to see them).
class File {
 public:
  File() = default;
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  File(File&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  const std::string& path() const { return path_; }
  // One read of up to buf.size() bytes; 0 means end of file. Interrupted calls are resumed.
  std::expected<size_t, Error> Read(std::span<char> buf);
  // Writes all of `data`.
  Status Write(std::string_view data);
  // Asks the system to put the file's contents on stable storage.
  Status Sync();
  // Sets the permission bits exactly (no umask applies).
  Status Chmod(unsigned mode);
  // Gives the file to another owner and group; the system may refuse an unprivileged program.
  Status Chown(std::uint32_t owner, std::uint32_t group);
  // Closes the descriptor once; later calls succeed without doing anything.
  Status Close();

 private:
  int fd_ = -1;
  std::string path_;
};

std::expected<File, Error> OpenRead(const std::string& path);
// The whole content of the file at `path`.
std::expected<std::string, Error> ReadWholeFile(const std::string& path);
// Opens for writing, creating with `mode` (less the umask) when missing and emptying it when present.
std::expected<File, Error> CreateTruncate(const std::string& path, unsigned mode);
// Opens an existing file for writing and empties it; never creates one.
std::expected<File, Error> OpenTruncate(const std::string& path);
// The text a symbolic link holds, as stored (it may be relative to the link's directory).
std::expected<std::string, Error> ReadLink(const std::string& path);
// Asks the system to put a directory's entries (a rename into it) on stable storage.
Status SyncDir(const std::string& path);

// Opens `path` (created with `mode` when missing) and takes an exclusive lock on it that lasts as long as
// the returned File stays open, or the process lives. Fails at once, without waiting, when another
// process holds the lock ("<path> is locked by another process"). The descriptor is close-on-exec, so
// children never hold the lock.
std::expected<File, Error> LockExclusive(const std::string& path, unsigned mode);

// Opens `path` for reading and writing in append mode, creating it with `mode` (less the umask) when
// missing. The descriptor is close-on-exec and owned by the caller (see CloseFd).
std::expected<int, Error> OpenAppend(const std::string& path, unsigned mode);

// A new name `newPath` for the file at `oldPath` (a hard link).
Status Link(const std::string& oldPath, const std::string& newPath);
// Moves `oldPath` to `newPath`, replacing any file there.
Status Rename(const std::string& oldPath, const std::string& newPath);
Status Chmod(const std::string& path, unsigned mode);
// Creates one directory with `mode` (less the umask).
Status MakeDir(const std::string& path, unsigned mode);
// Creates the directory and every missing parent with `mode` (less the umask); an existing directory
// is success.
Status MakeDirAll(const std::string& path, unsigned mode);
// Removes a file or an empty directory.
Status Remove(const std::string& path);
// Removes `path` and everything below it without following symbolic links; a missing path is success.
Status RemoveAll(const std::string& path);
// The names in a directory, sorted, without "." and "..".
std::expected<std::vector<std::string>, Error> ReadDirNames(const std::string& path);

// What the file change poller needs to know about a path: its status (kind, mode, size, modification
// time) and its identity (which file it is, so a replacement by another file is seen even when size
// and times agree).
struct PollStatus {
  bool isDir = false;
  uint32_t mode = 0;  // kind of entry and permission bits
  int64_t size = 0;
  int64_t mtimeNs = 0;   // modification time, nanoseconds since the epoch
  std::string identity;  // as FileIdentity gives it
};

// The status and identity of `path` (following symbolic links), in one look: the poller takes one
// every second, so it costs a single status call here. A missing path gives an error of kind kNotFound.
std::expected<PollStatus, Error> StatForPoll(const std::string& path);

// The identity of the file at `path` as "<device>-<inode high 32 bits>-<inode low 32 bits>", read from
// an open handle to it. Errors name the failing call ("open" or "fstat").
std::expected<std::string, Error> FileIdentity(const std::string& path);

}  // namespace corvantis::platform
