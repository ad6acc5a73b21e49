/*
 * Converts at the boundary between the C runtime and Windows: UTF-8 to UTF-16 and back, system
 * error codes to errno values and Error objects, and descriptors to handles and back. The other
 * helpers write whole buffers, turn file times into Unix nanoseconds and name the per-process
 * terminate event.
 */
#include "common/platform/win32_calls.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <io.h>

#include <cerrno>

#include "common/platform/descriptors.h"

namespace corvantis::platform::win32 {

std::wstring Wide(std::string_view text) {
  if (text.empty()) return {};
  // The first call gets no buffer and returns the length needed; the second fills a string of
  // exactly that size.
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  // Same two-pass sizing, counted in UTF-8 bytes.
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

int ErrnoOf(DWORD code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_PATHNAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
    case ERROR_PIPE_NOT_CONNECTED:
      return EPIPE;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_DIRECTORY:
      return ENOTDIR;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_INVALID_PARAMETER:
    case ERROR_INVALID_NAME:
      return EINVAL;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    case ERROR_FILENAME_EXCED_RANGE:
      return ENAMETOOLONG;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_NO_SYSTEM_RESOURCES:  // the system's handles are used up
      return ENFILE;
    case ERROR_BAD_EXE_FORMAT:
      return ENOEXEC;
    case ERROR_NOT_SUPPORTED:
    case ERROR_CALL_NOT_IMPLEMENTED:
      return ENOSYS;
    case ERROR_OPERATION_ABORTED:
      return EINTR;
    // Any code not listed maps to EIO.
    default:
      return EIO;
  }
}

Error PathError(std::string_view op, std::string_view path, DWORD code) {
  return platform::PathError(op, path, ErrnoOf(code));
}

Error SysError(std::string_view op, DWORD code) {
  const int err = ErrnoOf(code);
  // Only ENOENT becomes kNotFound, so ERROR_FILE_NOT_FOUND and ERROR_BAD_NETPATH both give it.
  return Error(fmt::format("{}: {}", op, ErrnoText(err)),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric, err);
}

HANDLE HandleOf(int fd) {
  if (fd < 0) return INVALID_HANDLE_VALUE;
  return reinterpret_cast<HANDLE>(_get_osfhandle(fd));
}

int DescriptorOf(HANDLE h, int flags) {
  // On failure the handle is closed here, so the caller never keeps one it passed in; _O_BINARY
  // turns off newline translation.
  const int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), flags | _O_BINARY);
  if (fd < 0) CloseHandle(h);
  return fd;
}

int WriteFully(HANDLE h, std::string_view data) {
  while (!data.empty()) {
    // A chunk of at most 1 GiB fits a DWORD; a short write only drops the bytes written, and the
    // loop goes on.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(data.size(), 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(h, data.data(), chunk, &wrote, nullptr)) return ErrnoOf(GetLastError());
    data.remove_prefix(wrote);
  }
  return 0;
}

int64_t UnixNanos(const FILETIME& t) {
  // File times count 100 ns steps since 1601-01-01.
  constexpr int64_t kEpochDelta = 116444736000000000LL;
  // Joins the two 32-bit halves into one tick count; e.g. ticks equal to kEpochDelta give 0, and
  // kEpochDelta + 10 gives 1000 ns.
  const int64_t ticks = (static_cast<int64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
  return (ticks - kEpochDelta) * 100;
}

std::wstring TerminateEventName(DWORD pid) { return L"Local\\corvantis-terminate-" + std::to_wstring(pid); }

}  // namespace corvantis::platform::win32
