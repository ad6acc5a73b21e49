/*
 * Turns the parsed flags into the argument list for a child program, and names the upgrade
 * hand-off file inside the data directory.
 */
#include "common/flags/flags.h"

#include <filesystem>

namespace corvantis::flags {

std::vector<std::string> BaseFlags::ToModuleArgs() const {
  std::vector<std::string> args = {"-log",     Log,     "-verbose", std::to_string(Verbosity),
                                   "-datadir", DataDir, "-config",  ConfigFile};
  if (Canary.load()) args.push_back("-canary");
  return args;
}

std::string BaseFlags::ExeLocation() const {
  // Without a data directory the bare relative name is returned, so it resolves against the
  // working directory.
  if (DataDir.empty()) return "exe-location";
  return (std::filesystem::path(DataDir) / "exe-location").lexically_normal().string();
}

}  // namespace corvantis::flags
