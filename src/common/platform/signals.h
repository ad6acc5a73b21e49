// Routing of the shutdown signals (interrupt and terminate) to the shutdown-signal watcher.
//
// The handlers installed here only write the signal's number to a pipe (async-signal-safe); one
// forwarding task of this layer, started on first use and never stopped, reads the pipe and hands each
// signal to the current route. Routing is process-wide: a new route replaces the old one.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/errors/error.h"

namespace corvantis::platform {

// The signals the watcher handles, in the order it lists them.
enum class ShutdownSignal { kInterrupt, kTerminate };

// "interrupt", "terminated".
std::string SignalName(ShutdownSignal s);

// Routes `signals` to `deliver`, which the forwarding task calls once per arrival (it must not block:
// offer the signal to a queue without waiting). Replaces any earlier route.
Status RouteSignals(const std::vector<ShutdownSignal>& signals, std::function<void(ShutdownSignal)> deliver);

// Drops the route and gives the shutdown signals their default handling again: a further interrupt or
// terminate ends the process the platform's default way. A signal that arrived before this call but was
// not yet forwarded is dropped.
void RestoreDefaultSignals();

// Sends this process the shutdown signal `s`, as from outside (kill(2) to itself; on Windows the console
// event that stands for it): the current route delivers it, and without one the process ends the
// platform's default way.
void RaiseShutdownSignal(ShutdownSignal s);

#if defined(_WIN32)
// What the console control handler does with the system's console event `event` (a CTRL_*_EVENT code),
// for a process that runs as a service (`asService`) or in a console: hands it to the route as its
// shutdown signal, or, for a logoff in a service, takes it without acting. True when the event was
// taken; false leaves it to the system's default, which ends the process. The handler the system calls
// passes this process's own mode.
bool HandleConsoleEvent(uint32_t event, bool asService);
#endif

// Ignores SIGPIPE for the whole process, so a write to a dead reader is an error value, never a crash.
void IgnoreBrokenPipe();

}  // namespace corvantis::platform
