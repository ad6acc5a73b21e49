#include "common/platform/service.h"

#include <systemd/sd-daemon.h>

#include <cstdlib>
#include <string>

namespace corvantis::platform {

std::expected<bool, Error> IsInteractiveSession() {
  const char* id = std::getenv("INVOCATION_ID");
  return id == nullptr || *id == '\0';
}

void NotifyServiceManager(std::string_view state) {
  std::string text(state);
  sd_notify(0, text.c_str());
}

}  // namespace corvantis::platform
