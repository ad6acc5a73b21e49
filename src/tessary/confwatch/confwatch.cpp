/*
 * Runs the watcher task, which polls one file, loads and validates it, and pushes each good
 * configuration into every registered listener queue. The last good configuration is remembered,
 * so a listener added later starts with it. Each delivery selects between the listener's queue and
 * the shutdown signal, so neither Stop nor a removal can leave the task stuck on a full queue.
 */
#include "tessary/confwatch/confwatch.h"

#include <vector>

#include "common/fsnotify/fsnotify.h"
#include "common/log/log.h"
#include "common/safefunc/safefunc.h"
#include "common/sync/mutex.h"
#include "common/sync/select.h"

namespace corvantis::tessary::confwatch {

ConfigWatcher::ConfigWatcher(std::string filename, ConfigWatcherOptions options)
    : Filename(std::move(filename)), options_(options) {}

ConfigWatcher::~ConfigWatcher() {
  // Raises the signal and then joins, so the task, which uses this object, has ended before any
  // member is destroyed.
  shutdownChannel.Raise();
  shutdownGroup.Wait();
}

std::unique_ptr<ConfigWatcher> NewConfigWatcher(std::string filename) {
  return std::make_unique<ConfigWatcher>(std::move(filename));
}

Listener ConfigWatcher::CreateListener() {
  auto listener = std::make_shared<sync::Chan<conf::Config>>(1);
  AddListener(listener);
  return listener;
}

void ConfigWatcher::AddListener(const Listener& listener) {
  sync::MutexLock lock(mutex);
  listeners.insert(listener);
  // A fresh queue has room for its one item, so TrySend hands over the remembered configuration
  // without blocking.
  if (lastNotify) listener->TrySend(*lastNotify);
}

void ConfigWatcher::RemoveListener(const Listener& listener) {
  sync::MutexLock lock(mutex);
  listeners.erase(listener);
  // The listener is closed after it is erased: a delivery already holding it sees the closed queue
  // and gives up.
  listener->Close();
}

void ConfigWatcher::Start() {
  log::Trace().Println("Starting configuration file watcher");
  safefunc::RetryConfig config = safefunc::DefaultRetryConfig();
  config.BaseDelay = options_.retryBaseDelay;
  config.ShutdownChannel = safefunc::Borrow(shutdownChannel);
  safefunc::GoWaitGroupRetry(shutdownGroup, "configWatcher", config, [this] { return watchConfigChanges(); });
}

void ConfigWatcher::Stop() {
  log::Trace().Println("Stopping configuration file watcher");
  shutdownChannel.Raise();
}

void ConfigWatcher::Wait() {
  log::Trace().Println("Waiting configuration file watcher");
  shutdownGroup.Wait();
}

void ConfigWatcher::notifyListeners(const conf::Config& config) {
  std::vector<Listener> targets;
  {
    sync::MutexLock lock(mutex);
    // The configuration is remembered before delivery starts, so a listener added during the loop
    // below still receives it through AddListener.
    lastNotify = config;
    targets.assign(listeners.begin(), listeners.end());
  }
  // Outside the lock: a closed (removed) listener or a stop abandons the delivery.
  for (const Listener& listener : targets) {
    sync::Select sel;
    sel.Send(*listener, config);
    sel.OnSignal(shutdownChannel);
    sel.Wait();
  }
}

Status ConfigWatcher::readNewConfiguration() {
  auto config = conf::Load(Filename);
  // Exposure is checked on every load, good or bad, so each attempt logs its own warning.
  if (auto exposure = conf::KeyExposure(Filename)) log::Warn().Println(*exposure);
  if (!config) {
    log::Warn().Println("New configuration file has errors in it. Using last known good config (if any).",
                        config.error());
    // lastNotify is left untouched, so listeners keep the previous configuration.
    return Fail(config.error());
  }
  log::Info().Println("New configuration looks good. Updating configuration.");
  notifyListeners(*config);
  return {};
}

Status ConfigWatcher::watchConfigChanges() {
  fsnotify::WatcherOptions pollOptions;
  pollOptions.maxPollDelay = options_.maxPollDelay;
  pollOptions.firstPause = options_.firstPollPause;
  // Closed on every way out of this run, which waits for its polling task: none outlives this task.
  fsnotify::Watcher poller(pollOptions);

  // The poller takes its first look before Add returns, so the first load below and the poller start
  // from the same file: a save made after that load is reported.
  if (auto added = poller.Add(Filename); !added) {
    log::Warn().Println("Unable to watch config file", Filename, added.error());
    // Returning the error hands the run back to the task's retry policy, whose base delay comes
    // from the options.
    return added;
  }
  if (options_.pollerStarted) options_.pollerStarted();
  log::Info().Println("Checking configuration with new fsWatch");
  // A bad initial file does not end the run; the loop keeps waiting for a corrected save.
  if (auto read = readNewConfiguration(); !read) {
    log::Error().Println("Cannot read initial configuration", read.error());
    log::Info().Println("Waiting for configuration in", Filename, "(no restart necessary)");
  }
  for (;;) {
    std::optional<fsnotify::Event> event;
    std::optional<Error> pollError;
    sync::Select sel;
    const int kEvent = sel.Recv(poller.Events(), event);
    const int kError = sel.Recv(poller.Errors(), pollError);
    sel.OnSignal(shutdownChannel);
    int got = sel.Wait();
    if (got == kEvent && event) {
      // Events name files, and events for other paths are ignored.
      if (event->File != Filename) continue;
      if (event->Op.Has(fsnotify::Remove)) {
        log::Fatal().Printf(
            "Config file removed {}. If config remains missing, agent will be unable to start again.",
            Filename);
      } else if (event->Op.Has(fsnotify::Create) || event->Op.Has(fsnotify::Chmod) ||
                 event->Op.Has(fsnotify::Write)) {
        log::Info().Println("Configuration file", Filename, "change detected");
        (void)readNewConfiguration();  // it logs its own failure and keeps the last good configuration
      }
    } else if (got == kError && pollError) {
      log::Warn().Println("fsnotify error watching config file", Filename, *pollError);
    } else {
      return {};
    }
  }
}

}  // namespace corvantis::tessary::confwatch
