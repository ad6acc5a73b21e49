#include "common/bootstrap/lifeline.h"

#include <charconv>
#include <string>

#include "common/platform/environment.h"
#include "common/platform/process.h"

namespace corvantis::bootstrap {

Status AnnounceBaseToChildren() {
  return platform::SetEnv(std::string(kBasePidVariable), std::to_string(platform::CurrentPid()));
}

void FollowStartingBase() {
  const std::string text = platform::GetEnv(kBasePidVariable);
  // Only a name that cannot be set fails to unset, and this one is a fixed, valid name.
  (void)platform::UnsetEnv(std::string(kBasePidVariable));
  int pid = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || pid <= 0) return;
  platform::TerminateWhenParentDies(pid);
}

}  // namespace corvantis::bootstrap
