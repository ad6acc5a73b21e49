/*
 * Wraps a few POSIX calls so that their errors read in the system's words. ErrnoText lower-cases
 * the reason, PathError builds "op path: reason" and marks ENOENT as not found, and WriteAll and
 * OpenAppend retry calls that a signal interrupts.
 */
#include "common/platform/io.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace corvantis::platform {

std::string ErrnoText(int err) {
  char buf[256];
  // The GNU strerror_r returns a pointer to the text, which need not be buf, so the text is copied
  // into a string; "Permission denied" becomes "permission denied".
  std::string text = strerror_r(err, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

Error PathError(std::string_view op, std::string_view path, int err) {
  ErrorKind kind = err == ENOENT ? ErrorKind::kNotFound : ErrorKind::kGeneric;
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err)), kind, err);
}

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return Fail(Error(fmt::format("write: {}", ErrnoText(err)), ErrorKind::kGeneric, err));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::expected<int, Error> OpenAppend(const std::string& path, unsigned mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, static_cast<mode_t>(mode));
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(PathError("open", path, errno));
  return fd;
}

void CloseFd(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace corvantis::platform
