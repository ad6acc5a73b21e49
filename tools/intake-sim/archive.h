// The module archive writer: packs a folder into the gzip-compressed tar archive the agent downloads.
//
// Entries are written in name order as ustar headers: directories (type "5", name ending in "/") and
// regular files (type "0") with their permission bits; owners are 0 and every time is the same fixed
// value, so packing the same folder twice gives the same bytes and the same MD5 (an agent that already
// holds a version does not fetch it again after the simulator restarts). Anything that is neither a
// file nor a directory (a symbolic link, a socket) is refused, and so is a name longer than the ustar
// fields can hold.
//
// Plain functions without state; any task may call them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace corvantis::intakesim {

// The archive's bytes. Errors name the folder or the entry at fault.
std::expected<std::string, Error> PackFolder(const std::string& folder);

// One file of an archive made from files in memory.
struct ArchiveFile {
  std::string name;  // relative path, "/" between elements
  std::string content;
  unsigned mode = 0644;
};

// An archive of just these files, in the given order, without directory entries.
std::expected<std::string, Error> PackFiles(const std::vector<ArchiveFile>& files);

// `data` as one gzip member.
std::expected<std::string, Error> Gzip(std::string_view data);

}  // namespace corvantis::intakesim
