// The record of agent upgrades that this host turned away, shared by both programs: the base program
// writes it when it rolls an upgrade back, the agent reads it before it takes an offered version, and
// -status of both shows it.
//
//   {datadir}/rejected-versions       one agent version per line, oldest first, at most
//                                     kMaxRejectedVersions of them; an operator removes a line to let
//                                     that version be tried again
//   {datadir}/exe-location.rejected   the last rollback (RollbackState, state.h)
//
// The functions keep no state; any task may call them. Only the base program writes the files, from
// its one "run-base" task.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace corvantis::status {

inline constexpr std::string_view kRejectedVersionsFile = "rejected-versions";
inline constexpr std::string_view kRollbackFile = "exe-location.rejected";
// The list keeps the newest entries up to this count; a version text longer than kMaxVersionLength is
// not a version and is neither kept nor read.
inline constexpr size_t kMaxRejectedVersions = 64;
inline constexpr size_t kMaxVersionLength = 256;

// The versions listed in the data directory's file, in file order: surrounding white space removed,
// empty and over-long lines skipped, at most kMaxRejectedVersions (the last ones). A missing or
// unreadable file lists none.
std::vector<std::string> ReadRejectedVersions(const std::string& dataDir);

// Adds `version` at the end of the list unless it is listed already, dropping the oldest entries beyond
// kMaxRejectedVersions. An empty or over-long version is refused.
Status AddRejectedVersion(const std::string& dataDir, std::string_view version);

// The -status lines about rollbacks: the rejected versions and the last rollback, each only when there
// is one; "" when neither.
std::string RenderRollbacks(const std::string& dataDir);

}  // namespace corvantis::status
