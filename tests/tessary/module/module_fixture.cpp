/*
 * Builds the test owner over a real module store and the behave_module archives placed into that
 * store. TestOwner passes module work to its Store and hands out a configuration snapshot under a
 * mutex, which Replace swaps for a changed copy. BehaveArchive packs a manifest and an executable
 * into a gzipped tar. InstallBehaveModule writes that archive where the store keeps it and returns
 * a module entry whose hash matches the file.
 */
#include "module_fixture.h"

#include <fmt/format.h>

#include <chrono>
#include <filesystem>

#include "../overlord/archive_builder.h"
#include "common/platform/host.h"
#include "support/modules/behave_trailer.h"
#include "support/temp_dir.h"

namespace corvantis::tessary::module::testing {

using namespace std::chrono_literals;

// store takes tracker by reference, so tracker must be declared, and so built, before store.
TestOwner::TestOwner(const std::string& dataDir) : tracker(10, 2, 2.0f, 30s, 120s), store(dataDir, tracker) {
  flags.DataDir = dataDir;
  flags.ConfigFile = dataDir + "/agent.ini";
  flags.Log = "stderr";
  conf::Config c;
  c.Account = "0c0ffee0-0000-4000-8000-000000000001";
  c.Key = "api-key-secret";
  c.Intake = "http://127.0.0.1:1";
  c.Kubernetes = "first";
  // A pointer to const lets readers keep an old snapshot unchanged while Replace publishes a new
  // one.
  config = std::make_shared<const conf::Config>(c);
}

std::shared_ptr<const conf::Config> TestOwner::CurrentConfig() const {
  std::lock_guard<std::mutex> lock(mu);
  return config;
}

void TestOwner::Replace(const std::string& kubernetes) {
  // The copy is edited outside the lock; only the swap of the pointer takes it again.
  conf::Config c = *CurrentConfig();
  c.Kubernetes = kubernetes;
  std::lock_guard<std::mutex> lock(mu);
  config = std::make_shared<const conf::Config>(c);
}

Registration MakeRegistration(const std::string& agent) {
  Registration r;
  r.Agent = agent;
  r.Auth = "token-secret";
  r.SystemId = "system-1";
  return r;
}

std::string BehaveArchive(const std::string& name, const std::string& version, const std::string& mode,
                          long ms, const std::string& behaveModule) {
#if defined(_WIN32)
  // A module's executable is a program here: a copy of behave_module that carries its arguments.
  const std::string exe = name + ".exe";
  const std::string program = testsupport::WithBehaveTrailer(testsupport::ReadFile(behaveModule), mode, ms);
#else
  // The script execs behave_module in its place and passes on the module's own arguments through
  // "$@".
  const std::string exe = "run.sh";
  const std::string program =
      fmt::format("#!/bin/sh\nexec '{}' --behave {} --ms {} \"$@\"\n", behaveModule, mode, ms);
#endif
  // Doubled braces in the format string become the JSON object's literal braces; "exe" names the
  // executable packed beside the manifest.
  const std::string manifest =
      fmt::format(R"({{"module":"{}","version":"{}","os":"{}","arch":"{}","exe":"{}"}})", name, version,
                  platform::kOs, platform::kArch, exe);
  return overlord::testing::Gzip(
      overlord::testing::TarBuilder().File("manifest.json", manifest).File(exe, program).End().Bytes());
}

ModuleInfo InstallBehaveModule(overlord::Store& store, const std::string& name, const std::string& version,
                               const std::string& mode, long ms, nlohmann::json settings,
                               const std::string& behaveModule) {
  const std::string tgz = *store.modTgz(name, version);
  // The archive's directory may not exist yet in a fresh data directory.
  std::filesystem::create_directories(std::filesystem::path(tgz).parent_path());
  testsupport::WriteFile(tgz, BehaveArchive(name, version, mode, ms, behaveModule));
  ModuleInfo info;
  info.Enabled = true;
  // Hash is the MD5 of the archive just written, so it matches the file already in place.
  info.Location =
      ModuleLocation{.Url = "http://127.0.0.1:1/unused", .Hash = *overlord::fileMd5(tgz), .Version = version};
  info.Settings = std::move(settings);
  return info;
}

}  // namespace corvantis::tessary::module::testing
