// The service host's view of the process: is it run by the service manager or from a console?
//
// On this platform the service manager is systemd: a process it starts has INVOCATION_ID in its
// environment and reports its states through sd_notify. Any other start is an interactive session.
#pragma once

#include <expected>
#include <string_view>

#include "common/errors/error.h"

namespace corvantis::platform {

// True when the process runs in an interactive (console) session rather than as a service.
std::expected<bool, Error> IsInteractiveSession();

// Reports a state to the service manager ("READY=1", "STOPPING=1", "STATUS=..."). Does nothing outside
// a service.
void NotifyServiceManager(std::string_view state);

}  // namespace corvantis::platform
