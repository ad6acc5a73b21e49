// Calls shared by this layer's POSIX implementation files, each written once here. Not part of the
// layer's interface: nothing outside platform/ includes this header.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace corvantis::platform::posix {

// open(2) with O_CLOEXEC added to `flags`, interrupted calls resumed. A failure is
// PathError("open", path, errno).
std::expected<int, Error> Open(const std::string& path, int flags, unsigned mode = 0);

// Writes all of `data` to `fd`, resuming interrupted calls and short writes: 0, or the error number of
// the write that failed.
int WriteFully(int fd, std::string_view data);

// "<op>: <reason>" for a failed call that names no path; ENOENT gives ErrorKind::kNotFound.
Error SysError(std::string_view op, int err);

}  // namespace corvantis::platform::posix
