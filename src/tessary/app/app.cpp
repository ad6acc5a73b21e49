/*
 * Runs the agent's top-level lifecycle. The constructor fills option defaults and records the
 * agent in the state book. The config task turns each delivered configuration into the live
 * snapshot: the first one builds the registrar and Overlord under the mutex and starts the
 * registration task, and later ones trigger a check-in and a broadcast. Component pointers are
 * copied under the mutex and used after releasing it, because each is set once.
 */
#include "tessary/app/app.h"

#include <chrono>
#include <optional>
#include <utility>

#include "common/cio/cio.h"
#include "common/log/log.h"
#include "common/platform/paths.h"
#include "common/platform/process.h"
#include "common/safefunc/safefunc.h"
#include "common/status/state.h"
#include "common/sync/mutex.h"
#include "common/sync/select.h"
#include "tessary/versions/versions.h"

namespace corvantis::tessary::app {

using namespace std::chrono_literals;

namespace {

// Runs inside the member initializer list, so stateBook_ must stay declared before options_; if
// the order changed, this would read an empty pointer.
AppOptions Prepared(AppOptions options, const flags::BaseFlags& flags,
                    const std::shared_ptr<statebook::StateBook>& stateBook) {
  if (options.overlord.runningVersion.empty()) {
    options.overlord.runningVersion = tessary::versions::VersionAndBuild();
  }
  options.registrar.stateBook = stateBook;
  options.overlord.stateBook = stateBook;
  if (options.stateWriter.path.empty()) {
    options.stateWriter.path = platform::JoinPath(flags.DataDir, status::kAgentStateFile);
  }
  return options;
}

// Unregisters a listener on every way out of a task body.
template <typename Owner, typename Listener>
struct ListenerGuard {
  Owner& owner;
  const Listener& listener;
  ~ListenerGuard() { owner.RemoveListener(listener); }
};

}  // namespace

App::App(flags::BaseFlags& flags, confwatch::ConfigWatcher& configWatcher, AppOptions options)
    : flags_(flags),
      configWatcher_(configWatcher),
      options_(Prepared(std::move(options), flags, stateBook_)) {
  stateBook_->SetAgent(tessary::versions::VersionAndBuild(), platform::CurrentPid(), datetime::Time::Now(),
                       flags.ConfigFile);
}

App::~App() {
  // Stop comes before Wait because the tasks Wait joins end only once the shutdown signal is
  // raised.
  Stop();
  Wait();
}

void App::Start() {
  log::Trace().Println("Starting application");
  safefunc::RetryConfig retry = safefunc::DefaultRetryConfig();
  // The config task is restarted after a failure with back-off capped at 5 s, and its retries are
  // tied to the shutdown signal.
  retry.MaxDelay = 5s;
  retry.ShutdownChannel = safefunc::Borrow(shutdownChannel_);
  safefunc::GoWaitGroupRetry(shutdownGroup_, "configUpdater", retry,
                             [this] { return handleConfigUpdated(); });
  stateBook_->StartWriter(options_.stateWriter);
  // The watcher starts last, but order is not critical here: AddListener puts the last
  // configuration into a new queue, so a configuration loaded before the config task subscribes
  // still reaches it.
  configWatcher_.Start();
}

Status App::handleConfigUpdated() {
  const confwatch::Listener listener = configWatcher_.CreateListener();
  ListenerGuard<confwatch::ConfigWatcher, confwatch::Listener> guard{configWatcher_, listener};
  for (;;) {
    std::optional<conf::Config> next;
    sync::Select select;
    select.Recv(*listener, next);
    const int kShutdown = select.OnSignal(shutdownChannel_);
    // A raised shutdown signal ends the task with an empty, successful Status.
    if (select.Wait() == kShutdown) return {};
    if (!next) {
      log::Warn().Println("Config updater channel closed. Unexpected shutdown.");
      return {};
    }
    // Canary is switched on by the command line or any configuration, and never off again.
    if (!flags_.Canary) flags_.Canary = next->Canary;

    // The first configuration creates the registrar and Overlord with it, so it skips the check-in
    // and broadcast that later ones trigger.
    const bool first = !config_.Load();
    config_.Store(std::make_shared<const conf::Config>(std::move(*next)));
    if (first) {
      initAfterConfig();
      continue;
    }
    // The pointers are copied under the mutex and then used without it, so a slow ConfigChanged or
    // broadcast never holds up Stop.
    tessary::registrar::Registrar* registrar;
    overlord::Overlord* modules;
    {
      sync::MutexLock lock(mutex_);
      registrar = registrar_.get();
      modules = overlord_.get();
    }
    if (!registrar || !modules) continue;  // stopped before the first configuration took effect
    registrar->ConfigChanged();
    modules->BroadcastConfig();
  }
}

void App::initAfterConfig() {
  sync::MutexLock lock(mutex_);
  // After Stop, or on a repeat call, nothing is created. Holding the mutex through creation and
  // start means Stop sees either both components or neither.
  if (stopped_ || registrar_) return;
  registrar_ =
      tessary::registrar::NewRegistrar([this] { return *config_.Load(); }, flags_, options_.registrar);
  overlord_ = std::make_unique<overlord::Overlord>(
      config_, flags_, [this](const std::string& executable) { RequestUpgrade(executable); },
      options_.overlord);
  safefunc::RetryConfig retry = safefunc::DefaultRetryConfig();
  retry.ShutdownChannel = safefunc::Borrow(shutdownChannel_);
  // This task is launched while the mutex is still held. Its first step takes the mutex, so it
  // always finds registrar_ and overlord_ already set.
  safefunc::GoWaitGroupRetry(shutdownGroup_, "registrationUpdater", retry,
                             [this] { return handleRegistrationUpdated(); });
  registrar_->Start();
  overlord_->Start();
}

Status App::handleRegistrationUpdated() {
  tessary::registrar::Registrar* registrar;
  overlord::Overlord* modules;
  {
    sync::MutexLock lock(mutex_);
    registrar = registrar_.get();
    modules = overlord_.get();
  }
  const tessary::registrar::RegistrationListener listener = registrar->CreateListener();
  ListenerGuard<tessary::registrar::Registrar, tessary::registrar::RegistrationListener> guard{*registrar,
                                                                                               listener};
  for (;;) {
    std::optional<std::shared_ptr<const tessary::registrar::Registration>> next;
    sync::Select select;
    select.Recv(*listener, next);
    const int kShutdown = select.OnSignal(shutdownChannel_);
    if (select.Wait() == kShutdown) return {};
    if (!next) {
      log::Warn().Println("Registration updater channel closed. Unexpected shutdown.");
      return {};
    }
    (void)modules->SetRegistration(*next);  // the Overlord logs its own failures
  }
}

void App::Stop() {
  log::Trace().Println("Stopping application");
  {
    sync::MutexLock lock(mutex_);
    stopped_ = true;
    configWatcher_.Stop();
    if (registrar_) registrar_->Stop();
    if (overlord_) overlord_->Stop();
  }
  shutdownChannel_.Raise();
}

void App::Wait() {
  log::Trace().Println("Waiting application");
  configWatcher_.Wait();
  tessary::registrar::Registrar* registrar;
  overlord::Overlord* modules;
  {
    sync::MutexLock lock(mutex_);
    registrar = registrar_.get();
    modules = overlord_.get();
  }
  if (registrar) registrar->Wait();
  if (modules) modules->Wait();
  shutdownGroup_.Wait();
  stateBook_->StopWriter();
  stateBook_->WaitWriter();
}

void App::RequestUpgrade(const std::string& executable) {
  log::Info().Println("Requesting application upgrade", executable);
  const std::string handOff = flags_.ExeLocation();
  // The file is written with mode 0644 and no durability request. A failed write returns before
  // the kill signal, so the agent keeps running.
  if (auto st = cio::StringWrite(executable, handOff, 0644, cio::Durability::kNone); !st) {
    log::Warn().Println("Failed to write executable location to", handOff, executable);
    return;
  }
  killChannel_->Raise();
}

// The raw pointer remains valid after unlocking, since overlord_ is set once and is destroyed only
// with the App.
overlord::Overlord* App::ModuleManager() const {
  sync::MutexLock lock(mutex_);
  return overlord_.get();
}

}  // namespace corvantis::tessary::app
