// The environment on Windows: the system's own block (the one CreateProcessW hands to children), read
// and changed with wide-character calls. Windows compares variable names without regard to case; GetEnv
// keeps the interface's exact-case rule by reading the block itself.
#include "common/platform/environment.h"

#include <fmt/format.h>

#include "common/platform/descriptors.h"
#include "common/platform/win32_calls.h"

namespace corvantis::platform {

std::vector<std::string> EnvironmentEntries() {
  std::vector<std::string> out;
  LPWCH block = GetEnvironmentStringsW();
  if (block == nullptr) return out;
  for (const wchar_t* e = block; *e != L'\0'; e += wcslen(e) + 1) {
    // Entries of the current directory of each drive ("=C:=C:\...") are the system's, not variables.
    if (*e == L'=') continue;
    out.push_back(win32::Narrow(e));
  }
  FreeEnvironmentStringsW(block);
  return out;
}

std::string GetEnv(std::string_view name) {
  if (name.empty()) return "";
  for (const std::string& e : EnvironmentEntries()) {
    const size_t eq = e.find('=');
    if (eq != std::string::npos && std::string_view(e).substr(0, eq) == name) return e.substr(eq + 1);
  }
  return "";
}

Status SetEnv(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos ||
      !SetEnvironmentVariableW(win32::Wide(name).c_str(), win32::Wide(value).c_str())) {
    const int err =
        name.empty() || name.find('=') != std::string::npos ? EINVAL : win32::ErrnoOf(GetLastError());
    return Fail(Error(fmt::format("setenv {}: {}", name, ErrnoText(err)), ErrorKind::kGeneric, err));
  }
  return {};
}

Status UnsetEnv(const std::string& name) {
  if (name.empty() || name.find('=') != std::string::npos) {
    return Fail(Error(fmt::format("unsetenv {}: {}", name, ErrnoText(EINVAL)), ErrorKind::kGeneric, EINVAL));
  }
  // Removing a variable that is not set is success, as on POSIX.
  if (!SetEnvironmentVariableW(win32::Wide(name).c_str(), nullptr) &&
      GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    const int err = win32::ErrnoOf(GetLastError());
    return Fail(Error(fmt::format("unsetenv {}: {}", name, ErrnoText(err)), ErrorKind::kGeneric, err));
  }
  return {};
}

}  // namespace corvantis::platform
