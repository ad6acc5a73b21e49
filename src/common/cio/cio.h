// Small file helpers shared by both programs: the write-and-rename of small text files (the upgrade
// hand-off), the bounded read of one (its reader in the base program), and the placing of a module's
// executable by hard link or copy.
//
// The helpers keep no state; any task may call them. Two tasks writing the same path at once must be
// kept apart by their callers (the temporary file name is derived from the target's).
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace corvantis::cio {

// Writes `text` to `path` through `path` + ".tmp" and a rename over the target, so a reader sees the old
// contents or the new ones, never a part. The temporary file is created with `perm` (less the umask).
// When the first attempt fails because the target's directory is missing, the directory and its parents
// are created (0755) and one more attempt is made. No flush to stable storage is requested.
Status StringWrite(std::string_view text, const std::string& path, unsigned perm);

// Opens `path`, reads it once into a buffer of `length` bytes and returns what that read gave (possibly
// nothing). Only the first `length` bytes of a longer file are ever seen.
std::expected<std::string, Error> StringReadTruncated(const std::string& path, size_t length);

// Makes `dst` the same file as `src` (a hard link) or, where a link cannot be made, a copy of it,
// flushed to stable storage. `src` must be a regular file (symbolic links followed); an existing `dst`
// must be a regular file too, and when it already is `src` nothing is done.
Status LinkOrCopyFile(const std::string& src, const std::string& dst);

}  // namespace corvantis::cio
