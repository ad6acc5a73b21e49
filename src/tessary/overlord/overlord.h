// Overlord: keeps the set of running modules in line with the newest registration, and notices when the
// agent itself is out of date.
//
// The application creates it with the first configuration and hands it every registration
// (SetRegistration), every configuration change (BroadcastConfig), and the stop (Stop, then Wait). From a
// registration it first compares the offered agent version with the running one; when they differ it
// prepares the offered agent in the store under the module name "corvantis-config" and asks the
// application to hand over to it. Otherwise it creates, updates and removes one Module per module name so
// that exactly the enabled modules of the registration run. An offered agent version that the base
// program rolled back on this host (status/rollback.h) is not taken: the modules are reconciled as if
// the running version had been offered. A module entry whose value is null counts as
// absent.
//
// Tasks: none of its own. A removed module is stopped at once (Module::Stop returns at once: each
// module's event loop ends its child) and waited for before the call that removed it returns, so the
// stops of one registration run side by side; a configuration change is handed to every module, whose
// event loop sends it.
//
// Locks: the module mutex is held for the whole of SetRegistration, BroadcastConfig, Stop and Wait (it
// comes before every Module's own locks), also while removed modules end. The upgrade callback is
// called with the module mutex held; it must not call back into the Overlord.
//
// Thread safety: every public operation may be called from any task; Stop before Wait.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/conf/live.h"
#include "common/errors/error.h"
#include "common/flags/flags.h"
#include "common/sync/mutex.h"
#include "common/sync/signal.h"
#include "common/timeout/tracker.h"
#include "tessary/location/location.h"
#include "tessary/module/module.h"
#include "tessary/overlord/store.h"
#include "tessary/registrar/registration.h"
#include "tessary/statebook/statebook.h"

namespace corvantis::tessary::overlord {

// The store name of the agent program itself.
inline constexpr std::string_view kConfigModuleName = "corvantis-config";

struct OverlordOptions {
  // The running agent's version text: an offered agent version that differs from it is an upgrade.
  std::string runningVersion;
  // The durations of every Module.
  module::ModuleTimings moduleTimings{};
  // The largest module or agent archive a download takes.
  uint64_t maxDownload = kDefaultMaxDownload;
  // Where every module reports its states for the operator's -status.
  std::shared_ptr<statebook::StateBook> stateBook = std::make_shared<statebook::StateBook>();
};

class Overlord final : public module::Owner {
 public:
  using RequestUpgrade = std::function<void(const std::string& executable)>;

  // `config` and `flags` outlive the Overlord.
  Overlord(const conf::LiveConfig& config, const flags::BaseFlags& flags, RequestUpgrade requestUpgrade,
           OverlordOptions options);
  ~Overlord() override;
  Overlord(const Overlord&) = delete;
  Overlord& operator=(const Overlord&) = delete;

  void Start();
  // Reconciles with `registration` (null: nothing to do). The error of a failed self-upgrade.
  Status SetRegistration(std::shared_ptr<const tessary::registrar::Registration> registration)
      EXCLUDES(moduleMutex);
  // Sends the configuration in force to every module.
  void BroadcastConfig() EXCLUDES(moduleMutex);
  // Stops every module; a download of the offered agent in progress is called off at once (that
  // SetRegistration fails with ErrorKind::kCancelled and hands nothing over).
  void Stop() EXCLUDES(moduleMutex);
  void Wait() EXCLUDES(moduleMutex);

  // The names of the modules that run now, and the module of `name` (null when none): for status
  // reporting and tests.
  std::vector<std::string> ModuleNames() const EXCLUDES(moduleMutex);
  std::shared_ptr<module::Module> FindModule(const std::string& name) const EXCLUDES(moduleMutex);

  // The module store (for tests and tools).
  Store& ModuleStore() { return store_; }

  // module::Owner
  Status DownloadModule(const std::string& name, const location::ModuleLocation& location,
                        const sync::Signal* cancel) override {
    return store_.downloadModule(name, location, cancel);
  }
  Status ExtractModule(const std::string& name, const location::ModuleLocation& location) override {
    return store_.extractModule(name, location);
  }
  Status TidyManifestModule(const std::string& name, const location::ModuleLocation& location) override {
    return store_.tidyManifestModule(name, location);
  }
  Status CleanupModule(const std::string& name, const location::ModuleLocation& location) override {
    return store_.cleanupModule(name, location);
  }
  std::expected<std::string, Error> ModuleExecutable(const std::string& name,
                                                     const std::string& version) const override {
    return store_.modVersionExe(name, version);
  }
  const flags::BaseFlags& Flags() const override { return flags_; }
  std::shared_ptr<const conf::Config> CurrentConfig() const override { return config_.Load(); }
  statebook::StateBook& StatusBook() override { return *options_.stateBook; }

 private:
  using ModuleMap = std::map<std::string, std::shared_ptr<module::Module>>;

  // Whether the offered agent `version` is one that the base program rolled back on this host (listed in
  // the data directory's rejected versions); logs that once for each offered version.
  bool rejectedHaveLock(const std::string& version) REQUIRES(moduleMutex);
  // Prepares the offered agent and asks for the hand-over; called when the versions differ.
  Status upgradeHaveLock(const tessary::location::ModuleLocation& offered) REQUIRES(moduleMutex);
  using Stopping = std::vector<std::shared_ptr<module::Module>>;
  // Takes the module out of the map and stops it; the caller waits for it (in `stopping`).
  void removeModuleHaveLock(const std::string& name, const std::string& reason, Stopping& stopping)
      REQUIRES(moduleMutex);
  void removeAllModulesHaveLock(const std::string& reason, Stopping& stopping) REQUIRES(moduleMutex);

  // Raised by Stop before it takes the module mutex: it calls off the agent download that a
  // SetRegistration holding that mutex may be in the middle of.
  sync::Signal shutdownChannel;

  const conf::LiveConfig& config_;
  const flags::BaseFlags& flags_;
  const RequestUpgrade requestUpgrade_;
  const OverlordOptions options_;
  timeout::Tracker timeTrack_;
  Store store_;
  // Describes the running agent: only its Version is set.
  const tessary::location::ModuleLocation configModule_;

  mutable sync::Mutex moduleMutex;
  bool stopped GUARDED_BY(moduleMutex) = false;
  ModuleMap modules GUARDED_BY(moduleMutex);
  // The last registration applied was expired: its stop has been logged.
  bool expiredStop GUARDED_BY(moduleMutex) = false;
  // The unusable module names of the last registration, each logged once.
  std::set<std::string> skippedNames GUARDED_BY(moduleMutex);
  std::set<std::string> warnedRejected_ GUARDED_BY(moduleMutex);  // rejected versions already logged
};

}  // namespace corvantis::tessary::overlord
