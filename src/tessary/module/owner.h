// Owner: what a Module needs from the one that owns it (the Overlord): the module store's steps, the
// start-up flags, the configuration in force and the state book. Kept apart from the owner's own
// header so that the supervisor depends on this interface only, and the owner on the supervisor.
//
// The owner outlives every Module it creates (it calls Wait before letting one go), and each call is
// safe from any task.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/conf/config.h"
#include "common/errors/error.h"
#include "common/flags/flags.h"
#include "common/sync/signal.h"
#include "tessary/location/location.h"
#include "tessary/statebook/statebook.h"

namespace corvantis::tessary::module {

class Owner {
 public:
  virtual ~Owner() = default;

  // The module store's steps for one version of module `name`, in the order a Module takes them:
  // download and check the archive (called off when `cancel` is raised: an error of kind kCancelled),
  // unpack it, check its manifest and place the executable, and, once the new version runs, delete
  // the other versions.
  virtual Status DownloadModule(const std::string& name, const location::ModuleLocation& location,
                                const sync::Signal* cancel) = 0;
  virtual Status ExtractModule(const std::string& name, const location::ModuleLocation& location) = 0;
  virtual Status TidyManifestModule(const std::string& name, const location::ModuleLocation& location) = 0;
  virtual Status CleanupModule(const std::string& name, const location::ModuleLocation& location) = 0;
  // The executable of version `version` of module `name` in the store.
  virtual std::expected<std::string, Error> ModuleExecutable(const std::string& name,
                                                             const std::string& version) const = 0;

  // The start-up flags; their ToModuleArgs are the arguments of every module.
  virtual const flags::BaseFlags& Flags() const = 0;
  // The configuration in force now.
  virtual std::shared_ptr<const conf::Config> CurrentConfig() const = 0;
  // Where the module reports its states for the operator's -status.
  virtual statebook::StateBook& StatusBook() = 0;
};

// A module start was asked for while its process still runs.
inline Error ModuleAlreadyRunningError(std::string_view name) {
  return Error(fmt::format("Module {} started, but already running", name), ErrorKind::kModuleAlreadyRunning);
}

}  // namespace corvantis::tessary::module
