// The configuration watcher: makes changes of the configuration file take effect without a restart.
//
// One task ("configWatcher") starts watching the file with the polling file watcher, loads it, and
// loads it again after every change. The poller's tasks end before that task does, so once Wait has
// returned no task of the watcher runs. Each configuration that loads and validates is handed to every
// listener; a file with errors is logged and ignored, so listeners keep the last good configuration.
// Each load of a file that holds the API key where other users may read it logs one Warn line.
//
// Owner: the application object creates it, starts and stops it, and is its listener.
// Threads: CreateListener, AddListener and RemoveListener may be called from any task; Start, Stop and
// Wait from the owner.
//
// Delivery and removal cannot wait on each other. The watcher task takes the listener set under the
// mutex but delivers outside it, and a delivery is abandoned when its listener queue is closed (which
// RemoveListener does) or the watcher is stopped. So a listener that stops taking and removes itself
// frees the watcher task at once, and RemoveListener only ever waits for the mutex, which is never held
// across a delivery.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "common/conf/config.h"
#include "common/errors/error.h"
#include "common/sync/chan.h"
#include "common/sync/mutex.h"
#include "common/sync/signal.h"
#include "common/sync/waitgroup.h"

namespace corvantis::tessary::confwatch {

using Listener = std::shared_ptr<sync::Chan<conf::Config>>;

struct ConfigWatcherOptions {
  // The longest pause between two looks at the file, and the pause after a change.
  std::chrono::nanoseconds maxPollDelay = std::chrono::seconds(1);
  std::chrono::nanoseconds firstPollPause = std::chrono::milliseconds(100);
  // The back-off base of the watcher task's retry policy.
  std::chrono::nanoseconds retryBaseDelay = std::chrono::seconds(1);
  // Called by the watcher task when the file's poller has taken its first look, before the first load;
  // every change of the file after that is seen. Never called after Wait has returned.
  std::function<void()> pollerStarted;
};

class ConfigWatcher {
 public:
  explicit ConfigWatcher(std::string filename, ConfigWatcherOptions options = {});
  ~ConfigWatcher();  // stops and waits
  ConfigWatcher(const ConfigWatcher&) = delete;
  ConfigWatcher& operator=(const ConfigWatcher&) = delete;

  const std::string Filename;

  // A new queue of capacity 1, registered; it holds the last configuration handed out, if any.
  Listener CreateListener();
  // Registers `listener`, which must have room for one item; puts the last configuration into it.
  void AddListener(const Listener& listener);
  // Unregisters `listener` and closes it; its reader sees end-of-queue.
  void RemoveListener(const Listener& listener);

  void Start();
  void Stop();
  void Wait();

 private:
  void notifyListeners(const conf::Config& config);
  Status readNewConfiguration();
  Status watchConfigChanges();

  const ConfigWatcherOptions options_;
  sync::Signal shutdownChannel;
  sync::WaitGroup shutdownGroup;
  sync::Mutex mutex;
  std::set<Listener> listeners GUARDED_BY(mutex);
  std::optional<conf::Config> lastNotify GUARDED_BY(mutex);
};

std::unique_ptr<ConfigWatcher> NewConfigWatcher(std::string filename);

}  // namespace corvantis::tessary::confwatch
