// Shared by the supervisor tests and benchmarks: an owner over a real module store in a data directory,
// and archives of the behave_module test program installed into that store.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "tessary/module/module.h"
#include "tessary/overlord/store.h"

namespace corvantis::tessary::module::testing {

class TestOwner : public Owner {
 public:
  explicit TestOwner(const std::string& dataDir);
  Status DownloadModule(const std::string& name, const location::ModuleLocation& location,
                        const sync::Signal* cancel) override {
    return store.downloadModule(name, location, cancel);
  }
  Status ExtractModule(const std::string& name, const location::ModuleLocation& location) override {
    return store.extractModule(name, location);
  }
  Status TidyManifestModule(const std::string& name, const location::ModuleLocation& location) override {
    return store.tidyManifestModule(name, location);
  }
  Status CleanupModule(const std::string& name, const location::ModuleLocation& location) override {
    return store.cleanupModule(name, location);
  }
  std::expected<std::string, Error> ModuleExecutable(const std::string& name,
                                                     const std::string& version) const override {
    return store.modVersionExe(name, version);
  }
  const flags::BaseFlags& Flags() const override { return flags; }
  std::shared_ptr<const conf::Config> CurrentConfig() const override;
  statebook::StateBook& StatusBook() override { return book; }
  // Publishes a new configuration whose cluster name is `kubernetes`.
  void Replace(const std::string& kubernetes);

  timeout::Tracker tracker;
  overlord::Store store;
  flags::BaseFlags flags;
  // What the modules report; its writer is not started.
  statebook::StateBook book;

 private:
  mutable std::mutex mu;
  std::shared_ptr<const conf::Config> config;  // guarded by mu
};

// A registration with the token "token-secret", system "system-1" and the given agent.
Registration MakeRegistration(const std::string& agent);

// The gzip-compressed archive of one version of a module whose executable runs behave_module (at
// `behaveModule`) with `--behave mode --ms ms` and the arguments it is given: on POSIX the script
// "run.sh" that starts it, on Windows "{name}.exe", a copy of it that carries those arguments.
std::string BehaveArchive(const std::string& name, const std::string& version, const std::string& mode,
                          long ms, const std::string& behaveModule = BEHAVE_MODULE_PATH);

// Puts an archive of `version` into `store` whose executable runs behave_module (at
// `behaveModule`, by default the one built beside the tests) with `--behave mode --ms ms`, and returns
// the module entry a registration would carry for it (its URL is never fetched: the archive is there).
ModuleInfo InstallBehaveModule(overlord::Store& store, const std::string& name, const std::string& version,
                               const std::string& mode, long ms, nlohmann::json settings,
                               const std::string& behaveModule = BEHAVE_MODULE_PATH);

}  // namespace corvantis::tessary::module::testing
