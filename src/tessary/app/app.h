// App: the agent's top-level object. It wires the configuration watcher, the registrar and the module
// manager (Overlord) together, starts and stops them in a fixed order, and performs the upgrade hand-off.
//
// Configurations flow from the watcher into the live configuration, then into one immediate check-in
// and a broadcast to the modules; registrations flow from the registrar to the Overlord. The registrar
// and the Overlord are created with the first valid configuration. When the Overlord has put a newer
// agent in place, RequestUpgrade writes its path into the hand-off file for the base program and raises
// the kill signal; the shutdown-signal watcher then stops the application, and the process exits 0.
//
//   auto* app = new App(flags, *watcher);          // lives for the rest of the process
//   bootstrap::GoRetryWatchShutdownSignals(app->KillChannel(), [app] { app->Stop(); });
//   app->Start();
//   app->Wait();
//
// The live configuration is an immutable snapshot (conf::LiveConfig): every reader takes the current
// record when it uses it and sees the old record or the new one, never a mix; it is replaced before the
// manual check-in and the broadcast.
//
// The state book: the application records the agent's own facts, hands the book to the registrar and the
// Overlord, and runs its writer from Start to the end of Wait, whose final write follows the stop of
// everything else.
//
// Tasks: "configUpdater" and "registrationUpdater" (counted in the application's wait group). Stop and
// the creation of the registrar and Overlord exclude each other, so a stop either sees what the first
// configuration created or that configuration sees the stop and creates nothing.
// Thread safety: Start and Wait from the entry point, Stop from the shutdown-signal watcher (once);
// RequestUpgrade from the registration task; the accessors from any task.
#pragma once

#include <memory>
#include <string>

#include "common/conf/live.h"
#include "common/errors/error.h"
#include "common/flags/flags.h"
#include "common/sync/mutex.h"
#include "common/sync/signal.h"
#include "common/sync/waitgroup.h"
#include "tessary/confwatch/confwatch.h"
#include "tessary/overlord/overlord.h"
#include "tessary/registrar/registrar.h"
#include "tessary/statebook/statebook.h"

namespace corvantis::tessary::app {

struct AppOptions {
  // Its stateBook is replaced by the application's.
  tessary::registrar::RegistrarOptions registrar{};
  // Its runningVersion defaults to the agent's version text; its stateBook is replaced by the
  // application's.
  overlord::OverlordOptions overlord{};
  // Its path defaults to "agent-state.json" in the data directory.
  statebook::WriterOptions stateWriter{};
};

class App {
 public:
  // `flags` and `configWatcher` outlive the App; the App may switch flags.Canary on.
  App(flags::BaseFlags& flags, confwatch::ConfigWatcher& configWatcher, AppOptions options = {});
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  std::string Name() const { return "config"; }
  const sync::Signal& ShutdownChannel() const { return shutdownChannel_; }
  // Raised by a successful RequestUpgrade; the shutdown-signal watcher treats it like an interrupt.
  std::shared_ptr<const sync::Signal> KillChannel() const { return killChannel_; }

  void Start();
  void Stop() EXCLUDES(mutex_);
  void Wait() EXCLUDES(mutex_);

  // Writes `executable` into the hand-off file and raises the kill signal; on a failed write logs and
  // keeps running.
  void RequestUpgrade(const std::string& executable);

  // What the application, the registrar and the modules report for the operator's -status.
  const statebook::StateBook& StateBook() const { return *stateBook_; }

  // The configuration in force (null before the first one); the Overlord, once created (null before).
  std::shared_ptr<const conf::Config> CurrentConfig() const { return config_.Load(); }
  overlord::Overlord* ModuleManager() const EXCLUDES(mutex_);

 private:
  Status handleConfigUpdated();
  Status handleRegistrationUpdated() EXCLUDES(mutex_);
  void initAfterConfig() EXCLUDES(mutex_);

  flags::BaseFlags& flags_;
  confwatch::ConfigWatcher& configWatcher_;
  // Written by its own task from Start until the end of Wait.
  const std::shared_ptr<statebook::StateBook> stateBook_ = std::make_shared<statebook::StateBook>();
  const AppOptions options_;
  conf::LiveConfig config_;

  mutable sync::Mutex mutex_;  // serialises initAfterConfig and Stop
  std::unique_ptr<tessary::registrar::Registrar> registrar_ GUARDED_BY(mutex_);  // set once
  std::unique_ptr<overlord::Overlord> overlord_ GUARDED_BY(mutex_);              // set once
  bool stopped_ GUARDED_BY(mutex_) = false;

  sync::Signal shutdownChannel_;
  const std::shared_ptr<sync::Signal> killChannel_ = std::make_shared<sync::Signal>();
  sync::WaitGroup shutdownGroup_;
};

}  // namespace corvantis::tessary::app
