// Small file helpers shared by both programs: the one way a whole file is written (the upgrade hand-off,
// the registration), the bounded read of one (the hand-off's reader in the base program), and the
// placing of a module's executable by hard link or copy.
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

// Whether a write waits until its data is on stable storage.
enum class Durability {
  kNone,  // the system writes the data back when it sees fit
  kSync,  // the new contents are flushed to stable storage before they replace the old ones, and the
          // replacement itself is flushed after
};

// Replaces the contents of the file at `path` with `text`:
// - Written to the target's name + ".tmp" and renamed over the target, so that a reader (or the
//   program after a crash) sees the old contents or the new ones, never a part. A temporary file is
//   removed when the write fails; one left behind by a crash is replaced.
// - A symbolic link at `path` (or a chain of them) is followed: the file it points to gets the
//   contents, and the link stays a link.
// - An existing file keeps its permission bits and its owner; a new one gets exactly `perm`.
// - When the target's directory is missing, it is created with its parents (0755) and one more
//   attempt is made.
// - When the directory takes no temporary file (or the owner cannot be kept) but the target is an
//   existing regular file that may be written, the file is emptied and written in place; a crash in
//   the middle can then leave a part.
// The error is the first failing step's, of the write through the temporary file when both ways fail.
Status StringWrite(std::string_view text, const std::string& path, unsigned perm, Durability durability);

// Opens `path` and returns its first `length` bytes, or all of it when it is shorter (possibly
// nothing). Reads go on while each fills the room it was given, so the memory taken follows the size
// of the file, not `length`; a short read ends it. Only the first `length` bytes of a longer file are
// ever seen.
std::expected<std::string, Error> StringReadTruncated(const std::string& path, size_t length);

// Makes `dst` the same file as `src` (a hard link) or, where a link cannot be made, a copy of it,
// flushed to stable storage. `src` must be a regular file (symbolic links followed); an existing `dst`
// must be a regular file too, and when it already is `src` nothing is done.
Status LinkOrCopyFile(const std::string& src, const std::string& dst);

}  // namespace corvantis::cio
