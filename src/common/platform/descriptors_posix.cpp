/*
 * Implements the POSIX side of the descriptor layer with plain system calls. Open and NewPipe
 * always request close-on-exec. Reads, opens and polls are retried on EINTR. Failures become
 * Errors through SysError or PathError, with ErrnoText giving the reason. PipeEnd's I/O calls
 * bracket each system call with acquire and release, so a concurrent Close leaves closing the
 * descriptor to the last running call.
 */
#include "common/platform/descriptors.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <limits.h>
#include <poll.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "common/platform/posix_calls.h"

namespace corvantis::platform {

std::string ErrnoText(int err) {
  char buf[256];
  // Assigning the result to a string means the GNU strerror_r is in use. It returns a pointer,
  // into buf or to a static text, so the text comes from the return value and not from buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

namespace posix {

std::expected<int, Error> Open(const std::string& path, int flags, unsigned mode) {
  int fd;
  do {
    // O_CLOEXEC is added to whatever the caller passes, so the opened descriptor is never
    // inherited through exec.
    fd = ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return fd;
}

// Returns 0 once every byte is written, or the errno of the first failed write. A short write is
// continued from where it stopped: 4096 of 10000 bytes taken leaves 5904 for the next write.
int WriteFully(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

Error SysError(std::string_view op, int err) {
  return Error(fmt::format("{}: {}", op, ErrnoText(err)),
               err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric, err);
}

}  // namespace posix

Status WriteAll(int fd, std::string_view data) {
  if (int err = posix::WriteFully(fd, data); err != 0) return Fail(posix::SysError("write", err));
  return {};
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

Status PipeEnd::closeHaveLock() {
  const int fd = fd_;
  fd_ = -1;
  // Linux releases the descriptor even when close reports an error, so it is never retried.
  if (::close(fd) != 0) {
    const int err = errno;
    return Fail(posix::SysError("close", err));
  }
  return {};
}

std::expected<size_t, Error> PipeEnd::Read(char* buf, size_t size) {
  const int fd = acquire();
  if (fd < 0) return Fail(alreadyClosed("read"));
  ssize_t n;
  do {
    n = ::read(fd, buf, size);
  } while (n < 0 && errno == EINTR);
  // errno is saved before release, because release may close the descriptor and overwrite errno.
  const int err = errno;
  release();
  if (n < 0) return Fail(posix::SysError("read", err));
  return static_cast<size_t>(n);
}

std::expected<bool, Error> PipeEnd::TryWriteAtOnce(std::string_view data) {
  // An oversized buffer returns false before acquire, so it gives false even on a closed end
  // instead of EBADF.
  if (data.size() > kAtomicPipeWrite) return false;
  const int fd = acquire();
  if (fd < 0) return Fail(alreadyClosed("write"));
  pollfd p{.fd = fd, .events = POLLOUT, .revents = 0};
  int ready;
  do {
    // A zero timeout makes poll only report readiness, so this call never waits.
    ready = ::poll(&p, 1, 0);
  } while (ready < 0 && errno == EINTR);
  // POLLERR: the read end is gone, and the write fails at once with EPIPE.
  std::expected<bool, Error> result = false;
  // ready 0 means no room now, and the result stays false with nothing written.
  if (ready > 0 && (p.revents & (POLLOUT | POLLERR)) != 0) {
    if (Status wrote = platform::WriteAll(fd, data); wrote) {
      result = true;
    } else {
      result = Fail(wrote.error());
    }
  }
  release();
  return result;
}

std::expected<Pipe, Error> NewPipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    const int err = errno;
    return Fail(posix::SysError("pipe", err));
  }
  // pipe2 puts the read end in fds[0] and the write end in fds[1].
  return Pipe{std::make_shared<PipeEnd>(fds[0]), std::make_shared<PipeEnd>(fds[1])};
}

}  // namespace corvantis::platform
