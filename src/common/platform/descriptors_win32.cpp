// Descriptors on Windows: the C library's descriptors over system handles, so that the interface (and
// every caller) keeps its integer descriptors. Reads and writes go to the handle directly. Pipes are
// anonymous pipes whose handles are not inheritable; a child process is handed exactly the handles it
// gets as its standard streams (process_win32.cpp).
#include "common/platform/descriptors.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <io.h>
#include <winternl.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/platform/win32_calls.h"
#include "common/sync/mutex.h"

namespace corvantis::platform {

std::string ErrnoText(int err) {
  char buf[256] = {};
  strerror_s(buf, sizeof buf, err);
  std::string text = buf;
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  ErrorKind kind = err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric;
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)), kind, err);
}

// Writes to disk files through descriptors (the log file, a standard stream sent to a file) are taken one
// at a time in this process: Wine does not keep concurrent appends through one handle apart, as POSIX
// does for O_APPEND, and a log line must never be cut by another.
namespace {
sync::Mutex diskWrites;
}  // namespace

Status WriteAll(int fd, std::string_view data) {
  const HANDLE h = win32::HandleOf(fd);
  if (h == INVALID_HANDLE_VALUE) return Fail(Error("write: " + ErrnoText(EBADF), ErrorKind::kGeneric, EBADF));
  std::unique_lock<sync::Mutex> oneAtATime(diskWrites, std::defer_lock);
  if (GetFileType(h) == FILE_TYPE_DISK) oneAtATime.lock();
  if (int err = win32::WriteFully(h, data); err != 0) {
    return Fail(Error(fmt::format("write: {}", ErrnoText(err)), ErrorKind::kGeneric, err));
  }
  return {};
}

void CloseFd(int fd) {
  if (fd >= 0) _close(fd);
}

namespace {

Error AlreadyClosed(std::string_view op) {
  return Error(fmt::format("{}: file already closed", op), ErrorKind::kGeneric, EBADF);
}

// The most a pipe takes in one piece without waiting: the buffer size NewPipe asks for.
constexpr DWORD kPipeBuffer = 64 * 1024;
constexpr size_t kAtomicWrite = 4096;

// The free room in the buffer of the pipe whose write end is `h`, or nothing when the system does not
// say. The anonymous pipe's write end answers the local pipe information query with its write quota.
std::optional<ULONG> PipeRoom(HANDLE h) {
  struct LocalPipeInformation {
    ULONG NamedPipeType, NamedPipeConfiguration, MaximumInstances, CurrentInstances, InboundQuota,
        ReadDataAvailable, OutboundQuota, WriteQuotaAvailable, NamedPipeState, NamedPipeEnd;
  };
  using QueryFn = LONG(NTAPI*)(HANDLE, IO_STATUS_BLOCK*, PVOID, ULONG, int);
  static const QueryFn query = [] {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll ? reinterpret_cast<QueryFn>(
                       reinterpret_cast<void*>(GetProcAddress(ntdll, "NtQueryInformationFile")))
                 : nullptr;
  }();
  if (query == nullptr) return std::nullopt;
  constexpr int kFilePipeLocalInformation = 24;
  IO_STATUS_BLOCK io{};
  LocalPipeInformation info{};
  if (query(h, &io, &info, sizeof info, kFilePipeLocalInformation) < 0) return std::nullopt;
  return info.WriteQuotaAvailable;
}

}  // namespace

PipeEnd::~PipeEnd() {
  if (fd_ >= 0) _close(fd_);
}

int PipeEnd::acquire() {
  sync::MutexLock lock(mu_);
  if (closed_) return -1;
  ++users_;
  return fd_;
}

void PipeEnd::release() {
  sync::MutexLock lock(mu_);
  if (--users_ == 0 && closed_ && fd_ >= 0) {
    _close(fd_);
    fd_ = -1;
  }
}

std::expected<size_t, Error> PipeEnd::Read(char* buf, size_t size) {
  const int fd = acquire();
  if (fd < 0) return Fail(AlreadyClosed("read"));
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  const BOOL ok = ReadFile(win32::HandleOf(fd), buf, want, &got, nullptr);
  const DWORD code = ok ? 0 : GetLastError();
  release();
  // The writer's last handle closed: end of file, as a POSIX pipe gives it.
  if (!ok && code != ERROR_BROKEN_PIPE) return Fail(win32::SysError("read", code));
  return static_cast<size_t>(got);
}

Status PipeEnd::WriteAll(std::string_view data) {
  const int fd = acquire();
  if (fd < 0) return Fail(AlreadyClosed("write"));
  Status result = platform::WriteAll(fd, data);
  release();
  return result;
}

std::expected<bool, Error> PipeEnd::TryWriteAtOnce(std::string_view data) {
  if (data.size() > kAtomicWrite) return false;
  const int fd = acquire();
  if (fd < 0) return Fail(AlreadyClosed("write"));
  std::expected<bool, Error> result = false;
  const HANDLE h = win32::HandleOf(fd);
  const std::optional<ULONG> room = PipeRoom(h);
  // A pipe whose room is not known is written to only when the line is empty (nothing can wait).
  if (room ? *room >= data.size() : data.empty()) {
    if (Status wrote = platform::WriteAll(fd, data); wrote) {
      result = true;
    } else {
      result = Fail(wrote.error());
    }
  } else if (DWORD avail = 0; !PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) {
    // The read end is gone: the write would fail at once, so say so as POSIX does (EPIPE).
    const DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_NO_DATA) result = Fail(win32::SysError("write", code));
  }
  release();
  return result;
}

Status PipeEnd::Close() {
  sync::MutexLock lock(mu_);
  if (closed_) return Fail(AlreadyClosed("close"));
  closed_ = true;
  if (users_ > 0) return {};  // the last running call closes it
  const int fd = fd_;
  fd_ = -1;
  if (_close(fd) != 0) {
    const int err = errno;
    return Fail(Error(fmt::format("close: {}", ErrnoText(err)), ErrorKind::kGeneric, err));
  }
  return {};
}

int PipeEnd::Fd() const {
  sync::MutexLock lock(mu_);
  return closed_ ? -1 : fd_;
}

std::expected<Pipe, Error> NewPipe() {
  HANDLE r = nullptr, w = nullptr;
  // Not inheritable (no security attributes): a child gets a handle only when it is handed one.
  if (!CreatePipe(&r, &w, nullptr, kPipeBuffer)) return Fail(win32::SysError("pipe", GetLastError()));
  const int rfd = win32::DescriptorOf(r, _O_RDONLY);
  const int wfd = win32::DescriptorOf(w, _O_WRONLY);
  if (rfd < 0 || wfd < 0) {
    CloseFd(rfd);
    CloseFd(wfd);
    return Fail(Error("pipe: " + ErrnoText(EMFILE), ErrorKind::kGeneric, EMFILE));
  }
  return Pipe{std::make_shared<PipeEnd>(rfd), std::make_shared<PipeEnd>(wfd)};
}

bool IsBrokenPipe(const Error& e) { return e.sysErrno() == EPIPE || e.sysErrno() == EBADF; }

}  // namespace corvantis::platform
