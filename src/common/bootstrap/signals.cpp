#include "common/bootstrap/signals.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/log/log.h"
#include "common/platform/process.h"
#include "common/platform/signals.h"
#include "common/safefunc/safefunc.h"
#include "common/sync/sync.h"

namespace corvantis::bootstrap {
namespace {

using SignalQueue = sync::Chan<platform::ShutdownSignal>;

struct Routing {
  // Serialises watches: at most one routing of the shutdown signals is active in the process.
  sync::Mutex mu;
  // The queue RouteShutdownSignals routed the signals into, until a watch takes it over.
  std::shared_ptr<SignalQueue> queue GUARDED_BY(mu);
};
Routing& routing() {
  static auto* r = new Routing();
  return *r;
}

// Drops any earlier routing and routes the watched signals into a new queue.
std::expected<std::shared_ptr<SignalQueue>, Error> routeHaveLock([[maybe_unused]] Routing& r) REQUIRES(r.mu) {
  platform::RestoreDefaultSignals();
  const std::vector<platform::ShutdownSignal> watched = {platform::ShutdownSignal::kInterrupt,
                                                         platform::ShutdownSignal::kTerminate};
  // The forwarder offers each signal without waiting: with one already queued, a second is dropped.
  auto queue = std::make_shared<SignalQueue>(1);
  if (auto s = platform::RouteSignals(watched, [queue](platform::ShutdownSignal s) { queue->TrySend(s); });
      !s) {
    return std::unexpected(s.error());
  }
  // Logged once the routing is in place, so whoever reads the line may send a signal safely.
  std::vector<std::string> names;
  for (auto s : watched) names.push_back(platform::SignalName(s));
  log::Debug().Println("Setting up signal handlers", names);
  return queue;
}

safefunc::RetryConfig signalRetryConfig(std::shared_ptr<const sync::Signal> killChannel) {
  auto config = safefunc::DefaultRetryConfig();
  config.BaseDelay = std::chrono::milliseconds(100);
  config.MaxDelay = std::chrono::seconds(1);
  config.ResetDelayDuration = std::chrono::seconds(10);
  config.ShutdownChannel = std::move(killChannel);
  return config;
}

}  // namespace

Status RouteShutdownSignals() {
  Routing& r = routing();
  sync::MutexLock lock(r.mu);
  auto queue = routeHaveLock(r);
  if (!queue) return Fail(queue.error());
  r.queue = std::move(*queue);
  return {};
}

void GoRetryWatchShutdownSignals(std::shared_ptr<const sync::Signal> killChannel,
                                 std::function<void()> stopFn) {
  platform::IgnoreBrokenPipe();
  {
    Routing& r = routing();
    sync::MutexLock lock(r.mu);
    // When this fails, the watch's own attempts route them (and report why they cannot).
    if (!r.queue) {
      if (auto queue = routeHaveLock(r)) r.queue = std::move(*queue);
    }
  }
  auto config = signalRetryConfig(killChannel);
  safefunc::GoRetry("signalHandler", std::move(config),
                    [killChannel = std::move(killChannel), stopFn = std::move(stopFn)]() -> Status {
                      return watchShutdownSignals(*killChannel, stopFn);
                    });
}

Status watchShutdownSignals(const sync::Signal& killChannel, const std::function<void()>& stopFn) {
  if (auto s = handleShutdownSignals(true, killChannel); !s) return s;
  log::Debug().Println("Removing signal handlers");
  // A parent that dies sends the terminate signal again for each of its threads that ends after the
  // first (each hands this process on to the next). With the default handling back, such a repeat would
  // end a process that watches its parent before it has stopped its children, so that process keeps the
  // route: later signals go nowhere, and its parent's stop falls back to a kill after its grace period.
  if (!platform::WatchingParent()) platform::RestoreDefaultSignals();
  stopFn();
  return {};
}

Status handleShutdownSignals(bool onlyOne, const sync::Signal& killChannel) {
  Routing& r = routing();
  sync::MutexLock lock(r.mu);
  // A routing made ahead of this watch is taken over with the signal it may hold already.
  std::shared_ptr<SignalQueue> queue = std::move(r.queue);
  if (!queue) {
    auto routed = routeHaveLock(r);
    if (!routed) return Fail(routed.error());
    queue = std::move(*routed);
  }
  for (;;) {
    std::optional<platform::ShutdownSignal> received;
    sync::Select sel;
    const int kSignal = sel.Recv(*queue, received);
    sel.OnSignal(killChannel);
    if (sel.Wait() != kSignal) return {};
    if (!received) {
      log::Warn().Println("Unexpected channel close in signal handler. Shutting Down");
      return Fail("Signal channel blew up");
    }
    log::Info().Println("Received signal", platform::SignalName(*received));
    if (onlyOne) return {};
  }
}

}  // namespace corvantis::bootstrap
