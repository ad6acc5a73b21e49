// The shutdown-signal watcher: turns the first interrupt or terminate signal, or the program's kill
// signal, into exactly one call of the program's stop operation.
//
// After that the process has no signal routing of its own: a second interrupt ends it the default way.
// At most one watch is active in a process at a time (later ones wait for the earlier).
#pragma once

#include <functional>
#include <memory>

#include "common/errors/error.h"
#include "common/sync/signal.h"

namespace corvantis::bootstrap {

// Routes interrupt and terminate, on the calling thread, into the queue the next watch reads (Debug
// "Setting up signal handlers"): from now on such a signal waits for the watcher instead of ending the
// process the default way, also while the watcher's task has not yet run. The programs call it in main
// before they start any task or child; GoRetryWatchShutdownSignals calls it when nobody has.
Status RouteShutdownSignals();

// Starts the detached task "signalHandler": Retry (100ms..1s back-off, ended by `killChannel`) of
// watchShutdownSignals. The signals are routed (RouteShutdownSignals) before the task starts, so a
// signal that comes before the task runs is kept for it. `stopFn` runs in that task and must only touch
// objects that live for the rest of the process (the application).
void GoRetryWatchShutdownSignals(std::shared_ptr<const sync::Signal> killChannel,
                                 std::function<void()> stopFn);

// One watch: waits for one signal or the kill signal, logs "Removing signal handlers", restores default
// signal handling and calls `stopFn` once. Returns the error of the wait, before calling `stopFn`.
Status watchShutdownSignals(const sync::Signal& killChannel, const std::function<void()>& stopFn);

// Routes interrupt and terminate into a queue of capacity 1 (or takes over the queue an earlier
// RouteShutdownSignals routed them into, with what it holds) and waits for them or the kill signal; with
// `onlyOne` it returns after the first signal, otherwise only on the kill signal. Fails with
// "Signal channel blew up" if the queue closes. Leaves the routing in place when it returns.
Status handleShutdownSignals(bool onlyOne, const sync::Signal& killChannel);

}  // namespace corvantis::bootstrap
