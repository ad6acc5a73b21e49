#include "common/platform/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "common/platform/io.h"

namespace corvantis::platform {

Status MakeDir(const std::string& path, unsigned mode) {
  if (::mkdir(path.c_str(), static_cast<mode_t>(mode)) != 0) return Fail(PathError("mkdir", path, errno));
  return {};
}

Status Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0) return {};
  int unlinkErr = errno;
  if (::rmdir(path.c_str()) == 0) return {};
  int rmdirErr = errno;
  // Report the error that fits what is there: rmdir's for a directory, unlink's otherwise.
  return Fail(PathError("remove", path, rmdirErr == ENOTDIR ? unlinkErr : rmdirErr));
}

}  // namespace corvantis::platform
