/*
 * Reads and changes the process environment through environ, setenv and unsetenv, turning failures
 * into Errors that carry errno.
 */
#include "common/platform/environment.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include "common/platform/descriptors.h"

namespace corvantis::platform {

std::string GetEnv(std::string_view name) {
  if (name.empty()) return "";
  // Scans environ itself so that only an exact match of the text before the first "=" counts.
  // Entries with no "=" are skipped.
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view e(*entry);
    size_t eq = e.find('=');
    if (eq == std::string_view::npos) continue;
    if (e.substr(0, eq) == name) return std::string(e.substr(eq + 1));
  }
  return "";
}

// The final argument 1 makes setenv overwrite an existing value.
Status SetEnv(const std::string& name, const std::string& value) {
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    int err = errno;
    return Fail(Error(fmt::format("setenv {}: {}", name, ErrnoText(err)), ErrorKind::kGeneric, err));
  }
  return {};
}

Status UnsetEnv(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) {
    int err = errno;
    return Fail(Error(fmt::format("unsetenv {}: {}", name, ErrnoText(err)), ErrorKind::kGeneric, err));
  }
  return {};
}

std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> out;
  // Also checks environ itself for null, so an absent environment gives an empty list.
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

}  // namespace corvantis::platform
