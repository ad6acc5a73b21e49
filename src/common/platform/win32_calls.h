// Calls shared by this layer's Windows implementation files, each written once here. Not part of the
// layer's interface: nothing outside platform/ includes this header (nor <windows.h>).
//
// The interface speaks UTF-8 and the C library's error numbers on both platforms; these helpers convert
// at the edge: text to and from the wide characters of the system's calls, and the system's error codes
// to the error numbers the rest of the program compares against (EPIPE, ENOENT, ...).
#pragma once

#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace corvantis::platform::win32 {

// UTF-8 to UTF-16 and back; invalid sequences become U+FFFD.
std::wstring Wide(std::string_view text);
std::string Narrow(std::wstring_view text);

// The C library's error number that stands for a system error code (EIO for one without a match).
int ErrnoOf(DWORD code);

// "<op> <path>: <reason>" and "<op>: <reason>" for a failed system call; the reason is the text of the
// matching error number, so messages read the same on both platforms. A missing file or directory
// gives ErrorKind::kNotFound.
Error PathError(std::string_view op, std::string_view path, DWORD code);
Error SysError(std::string_view op, DWORD code);

// The system handle behind a C library descriptor; INVALID_HANDLE_VALUE for one that is not open.
HANDLE HandleOf(int fd);

// Wraps an owned handle in a C library descriptor (the descriptor then owns it): -1 and the handle
// closed when the table is full.
int DescriptorOf(HANDLE h, int flags);

// Writes all of `data` to `h`, resuming short writes: 0, or the error number of the write that failed
// (EPIPE when the reader of a pipe is gone).
int WriteFully(HANDLE h, std::string_view data);

// Nanoseconds since the Unix epoch of a system file time.
int64_t UnixNanos(const FILETIME& t);

// The name of the event that carries the terminate request to process `pid` (Process::Terminate sets
// it; a process that routes its shutdown signals waits on it). A console event reaches a process only
// through a console both share, and a service has none (nor has a program Wine runs without a terminal).
std::wstring TerminateEventName(DWORD pid);

// Closes a handle when it is valid; the destructor of the owner does it once.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE h) : h_(h) {}
  OwnedHandle(OwnedHandle&& o) noexcept : h_(o.release()) {}
  OwnedHandle& operator=(OwnedHandle&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle() { reset(); }

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace corvantis::platform::win32
