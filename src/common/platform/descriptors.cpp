// The parts of descriptors.h that are the same on every platform: the error texts of a path, and the
// bookkeeping that lets a PipeEnd be closed while another task is inside a call on it.
#include "common/platform/descriptors.h"

#include <fmt/format.h>

#include <cerrno>

#if defined(_WIN32)
#include "common/platform/pipe_win32.h"  // ReadAhead, complete for ahead_'s destructor
#endif

namespace corvantis::platform {

Error PathError(std::string_view op, std::string_view path, int err) {
  ErrorKind kind = err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric;
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)), kind, err);
}

PipeEnd::PipeEnd(int fd) : fd_(fd) {}

PipeEnd::~PipeEnd() {
  sync::MutexLock lock(mu_);
  if (fd_ >= 0) (void)closeHaveLock();
}

Error PipeEnd::alreadyClosed(std::string_view op) {
  return Error(fmt::format("{}: file already closed", op), ErrorKind::kGeneric, EBADF);
}

int PipeEnd::acquire() {
  sync::MutexLock lock(mu_);
  if (closed_) return -1;
  ++users_;
  return fd_;
}

void PipeEnd::release() {
  sync::MutexLock lock(mu_);
  if (--users_ == 0 && closed_ && fd_ >= 0) (void)closeHaveLock();
}

Status PipeEnd::WriteAll(std::string_view data) {
  const int fd = acquire();
  if (fd < 0) return Fail(alreadyClosed("write"));
  Status result = platform::WriteAll(fd, data);
  release();
  return result;
}

Status PipeEnd::Close() {
  sync::MutexLock lock(mu_);
  if (closed_) return Fail(alreadyClosed("close"));
  closed_ = true;
  if (users_ > 0) return {};  // the last running call closes it
  return closeHaveLock();
}

int PipeEnd::Fd() const {
  sync::MutexLock lock(mu_);
  return closed_ ? -1 : fd_;
}

bool IsBrokenPipe(const Error& e) { return e.sysErrno() == EPIPE || e.sysErrno() == EBADF; }

bool IsDescriptorLimit(const Error& e) { return e.sysErrno() == EMFILE || e.sysErrno() == ENFILE; }

}  // namespace corvantis::platform
