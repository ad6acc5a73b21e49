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

// Starts the detached task "signalHandler": Retry (100ms..1s back-off, ended by `killChannel`) of
// watchShutdownSignals. `stopFn` runs in that task and must only touch objects that live for the rest of
// the process (the application).
void GoRetryWatchShutdownSignals(std::shared_ptr<const sync::Signal> killChannel,
                                 std::function<void()> stopFn);

// One watch: waits for one signal or the kill signal, logs "Removing signal handlers", restores default
// signal handling and calls `stopFn` once. Returns the error of the wait, before calling `stopFn`.
Status watchShutdownSignals(const sync::Signal& killChannel, const std::function<void()>& stopFn);

// Routes interrupt and terminate into a queue of capacity 1 and waits for them or the kill signal; with
// `onlyOne` it returns after the first signal, otherwise only on the kill signal. Fails with
// "Signal channel blew up" if the queue closes. Leaves the routing in place when it returns.
Status handleShutdownSignals(bool onlyOne, const sync::Signal& killChannel);

}  // namespace corvantis::bootstrap
