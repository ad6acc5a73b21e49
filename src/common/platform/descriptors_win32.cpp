// Descriptors on Windows: the C library's descriptors over system handles, so that the interface (and
// every caller) keeps its integer descriptors. Reads and writes go to the handle directly. Pipes are
// named pipes of one instance (descriptors.h) whose handles are not inheritable; a child process is
// handed exactly the handles it gets as its standard streams (process_win32.cpp). The read end is
// overlapped so that it can be waited on together with other things (wait_win32.cpp).
#include "common/platform/descriptors.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <io.h>
#include <winternl.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>

#include "common/platform/pipe_win32.h"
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

// The most a pipe takes in one piece without waiting: the buffer size NewPipe asks for.
constexpr DWORD kPipeBuffer = 64 * 1024;

// What the write end `h` of a pipe tells of it: the free room in its buffer (nothing when the system
// does not say), and whether its reader is gone. The local pipe information query answers both; under
// Wine 8 the room is always 0, so there every write that is not empty is left to a task that may wait.
struct PipeLook {
  std::optional<ULONG> room;
  bool readerGone = false;
};
PipeLook LookAtPipe(HANDLE h) {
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
  if (query == nullptr) return {};
  constexpr int kFilePipeLocalInformation = 24;
  constexpr ULONG kFilePipeClosingState = 4;  // the other end has closed its last handle
  IO_STATUS_BLOCK io{};
  LocalPipeInformation info{};
  if (query(h, &io, &info, sizeof info, kFilePipeLocalInformation) < 0) return {};
  return {info.WriteQuotaAvailable, info.NamedPipeState == kFilePipeClosingState};
}

}  // namespace

PipeEnd::PipeEnd(int fd, std::unique_ptr<ReadAhead> ahead) : fd_(fd), ahead_(std::move(ahead)) {}

Status PipeEnd::closeHaveLock() {
  const int fd = fd_;
  fd_ = -1;
  if (ahead_) ahead_->Cancel(win32::HandleOf(fd));
  if (_close(fd) != 0) {
    const int err = errno;
    return Fail(Error(fmt::format("close: {}", ErrnoText(err)), ErrorKind::kGeneric, err));
  }
  return {};
}

std::expected<size_t, Error> PipeEnd::Read(char* buf, size_t size) {
  const int fd = acquire();
  if (fd < 0) return Fail(alreadyClosed("read"));
  if (ahead_) {
    auto n = ahead_->Read(win32::HandleOf(fd), buf, size);
    release();
    return n;
  }
  DWORD got = 0;
  const DWORD want = static_cast<DWORD>(std::min<size_t>(size, 1u << 30));
  const BOOL ok = ReadFile(win32::HandleOf(fd), buf, want, &got, nullptr);
  const DWORD code = ok ? 0 : GetLastError();
  release();
  // The writer's last handle closed: end of file, as a POSIX pipe gives it.
  if (!ok && code != ERROR_BROKEN_PIPE) return Fail(win32::SysError("read", code));
  return static_cast<size_t>(got);
}

std::expected<bool, Error> PipeEnd::TryWriteAtOnce(std::string_view data) {
  if (data.size() > kAtomicPipeWrite) return false;
  const int fd = acquire();
  if (fd < 0) return Fail(alreadyClosed("write"));
  std::expected<bool, Error> result = false;
  const HANDLE h = win32::HandleOf(fd);
  const PipeLook look = LookAtPipe(h);
  if (look.readerGone) {
    // The write would fail at once: say so as POSIX does (EPIPE), as the write itself would.
    result = Fail(win32::SysError("write", ERROR_NO_DATA));
  } else if (look.room ? *look.room >= data.size() : data.empty()) {
    // A pipe whose room is not known is written to only when the line is empty (nothing can wait).
    if (Status wrote = platform::WriteAll(fd, data); wrote) {
      result = true;
    } else {
      result = Fail(wrote.error());
    }
  }
  release();
  return result;
}

namespace {

// Tells apart the pipes of this process; with the process id the name is unique on this machine.
std::atomic<uint64_t> pipeCount{0};

// The read end: the server end of a new named pipe, overlapped, for reading only; null and the error
// code when the name is taken (by a pipe of a process that had our id before) or nothing can be had.
HANDLE NewServerEnd(std::wstring& name) {
  name = win32::Wide(fmt::format("\\\\.\\pipe\\corvantis-{}-{}", GetCurrentProcessId(), pipeCount++));
  return CreateNamedPipeW(name.c_str(),
                          PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                          PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                          /*nMaxInstances=*/1, kPipeBuffer, kPipeBuffer, /*nDefaultTimeOut=*/0, nullptr);
}

}  // namespace

std::expected<Pipe, Error> NewPipe() {
  auto ahead = ReadAhead::New();
  if (!ahead) return Fail(ahead.error());
  // A name left by another process is skipped; anything else fails.
  constexpr int kTries = 8;
  std::wstring name;
  HANDLE r = INVALID_HANDLE_VALUE;
  for (int i = 0; i < kTries && r == INVALID_HANDLE_VALUE; ++i) {
    r = NewServerEnd(name);
    if (r == INVALID_HANDLE_VALUE && GetLastError() != ERROR_ACCESS_DENIED &&
        GetLastError() != ERROR_PIPE_BUSY) {
      break;
    }
  }
  if (r == INVALID_HANDLE_VALUE) return Fail(win32::SysError("pipe", GetLastError()));
  // The one instance: once this open has it, nobody else can connect. Not inheritable (no security
  // attributes); plain blocking writes. FILE_READ_ATTRIBUTES lets TryWriteAtOnce ask for the room left.
  HANDLE w = CreateFileW(name.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (w == INVALID_HANDLE_VALUE) {
    const DWORD code = GetLastError();
    CloseHandle(r);
    return Fail(win32::SysError("pipe", code));
  }
  const int rfd = win32::DescriptorOf(r, _O_RDONLY);
  const int wfd = win32::DescriptorOf(w, _O_WRONLY);
  if (rfd < 0 || wfd < 0) {
    CloseFd(rfd);
    CloseFd(wfd);
    return Fail(Error("pipe: " + ErrnoText(EMFILE), ErrorKind::kGeneric, EMFILE));
  }
  return Pipe{std::shared_ptr<PipeEnd>(new PipeEnd(rfd, std::move(*ahead))), std::make_shared<PipeEnd>(wfd)};
}

std::expected<std::unique_ptr<ReadAhead>, Error> ReadAhead::New() {
  HANDLE event = CreateEventW(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, nullptr);
  if (event == nullptr) return Fail(win32::SysError("pipe", GetLastError()));
  return std::unique_ptr<ReadAhead>(new ReadAhead(event));
}

ReadAhead::~ReadAhead() { CloseHandle(event_); }

void ReadAhead::startHaveLock(HANDLE h) {
  ov_ = OVERLAPPED{};
  ov_.hEvent = event_;
  at_ = have_ = 0;
  if (ReadFile(h, buf_, kSize, nullptr, &ov_) || GetLastError() == ERROR_IO_PENDING) {
    pending_ = true;
    collectHaveLock(h, /*wait=*/false);
    return;
  }
  const DWORD code = GetLastError();
  if (code == ERROR_BROKEN_PIPE) {
    end_ = true;
  } else {
    error_ = code;
  }
}

void ReadAhead::collectHaveLock(HANDLE h, bool wait) {
  if (!pending_) return;
  DWORD got = 0;
  if (GetOverlappedResult(h, &ov_, &got, wait)) {
    // Nothing read (an empty write) leaves nothing to hand out: the next call reads again.
    pending_ = false;
    at_ = 0;
    have_ = got;
    return;
  }
  const DWORD code = GetLastError();
  if (code == ERROR_IO_INCOMPLETE) return;  // still in flight
  pending_ = false;
  // The writer's last handle closed: end of file, as a POSIX pipe gives it.
  if (code == ERROR_BROKEN_PIPE) {
    end_ = true;
  } else {
    error_ = code;
  }
}

std::expected<size_t, Error> ReadAhead::Read(HANDLE h, char* buf, size_t size) {
  if (size == 0) return 0;
  sync::MutexLock lock(mu_);
  for (;;) {
    collectHaveLock(h, /*wait=*/true);
    if (at_ < have_) {
      const size_t n = std::min(size, have_ - at_);
      std::memcpy(buf, buf_ + at_, n);
      at_ += n;
      return n;
    }
    if (end_) return 0;
    if (error_ != 0) {
      const DWORD code = error_;
      error_ = 0;
      return Fail(win32::SysError("read", code));
    }
    startHaveLock(h);
  }
}

HANDLE ReadAhead::Arm(HANDLE h) {
  sync::MutexLock lock(mu_);
  collectHaveLock(h, /*wait=*/false);
  if (!readyHaveLock() && !pending_) startHaveLock(h);
  return readyHaveLock() ? nullptr : event_;
}

void ReadAhead::Cancel(HANDLE h) {
  sync::MutexLock lock(mu_);
  if (!pending_) return;
  CancelIoEx(h, &ov_);
  DWORD got = 0;
  GetOverlappedResult(h, &ov_, &got, /*bWait=*/TRUE);
  pending_ = false;
}

}  // namespace corvantis::platform
