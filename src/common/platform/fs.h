// File-system operations whose errors the system reports in the platform's own words
// ("mkdir /data/test-base: permission denied").
#pragma once

#include <string>

#include "common/errors/error.h"

namespace corvantis::platform {

// Creates one directory with `mode` (less the umask).
Status MakeDir(const std::string& path, unsigned mode);
// Removes a file or an empty directory.
Status Remove(const std::string& path);

}  // namespace corvantis::platform
