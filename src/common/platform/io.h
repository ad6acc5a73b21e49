// File descriptors and file-system calls of the operating-system layer.
//
// Every descriptor this layer creates is close-on-exec, so a child process never inherits one by accident.
// Errors carry the failing operation, the path and the system's reason, e.g.
// "open /var/log/x.log: permission denied".
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace corvantis::platform {

inline constexpr int kStdinFd = 0;
inline constexpr int kStdoutFd = 1;
inline constexpr int kStderrFd = 2;

// "<op> <path>: <reason>", with the reason in lower case as the system's error tables give it.
Error PathError(std::string_view op, std::string_view path, int err);
// The system's reason text for an error number, first letter in lower case ("permission denied").
std::string ErrnoText(int err);

// Writes all of `data` to `fd`: one write(2) when the kernel takes it whole (always for pipes and
// regular files up to their limits), further writes only for the remainder of a short write.
// Interrupted calls are resumed. Returns the error of a failed write.
Status WriteAll(int fd, std::string_view data);

// Opens `path` for reading and writing in append mode, creating it with `mode` (less the umask) when
// missing. The descriptor is close-on-exec and owned by the caller.
std::expected<int, Error> OpenAppend(const std::string& path, unsigned mode);

// Closes a descriptor, ignoring errors.
void CloseFd(int fd);

}  // namespace corvantis::platform
