// What the file change poller needs to know about a path: its status (kind, mode, size, modification
// time) and its identity (which file it is, so a replacement by another file is seen even when size
// and times agree).
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "common/errors/error.h"

namespace corvantis::platform {

struct PollStatus {
  bool isDir = false;
  uint32_t mode = 0;       // kind of entry and permission bits
  int64_t size = 0;
  int64_t mtimeNs = 0;     // modification time, nanoseconds since the epoch
};

// The status of `path` (following symbolic links). A missing path gives an error of kind kNotFound.
std::expected<PollStatus, Error> StatForPoll(const std::string& path);

// The identity of the file at `path` as "<device>-<inode high 32 bits>-<inode low 32 bits>", read from
// an open handle to it. Errors name the failing call ("open" or "fstat").
std::expected<std::string, Error> FileIdentity(const std::string& path);

}  // namespace corvantis::platform
