// Log destination selection and the data-directory check, run by the entry points right after the
// command line is parsed.
#pragma once

#include <string_view>

#include "common/errors/error.h"

namespace corvantis::bootstrap {

// Sets up the six loggers for program `name` ("config" or "base") writing to `destination` (the -log
// value) at `verbosity`. Destinations: "discard", "stdout", "stderr", "eventlog", "eventlog:<host>", or
// a file path (appended to, created 0644). Syslog destinations are refused on this system.
// Prints nothing itself; the caller reports a failure.
Status LogInit(std::string_view name, std::string_view destination, long long verbosity);

// Checks that `dataDir` is writable by creating and removing the directory "test-<name>" in it.
Status DataDirInit(std::string_view name, std::string_view dataDir);

}  // namespace corvantis::bootstrap
