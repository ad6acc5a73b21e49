// corvantis-agent-manifest FILE: writes the manifest.json of the agent program as a module archive
// carries it, for the platform this program was built for ("windows"/"amd64" and "corvantis-config.exe"
// on Windows). Built with the upgrade agent's build value, so the manifest's version is the version
// that agent reports. The build runs it to lay out the upgrade agent's folder; exit status 1 when the
// file cannot be written, 2 for a wrong command line.
#include <fmt/format.h>

#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>

#include "common/cio/cio.h"
#include "common/platform/host.h"
#include "tessary/versions/versions.h"

using namespace corvantis;

int main(int argc, char** argv) {
  if (argc != 2) {
    fmt::print(stderr, "usage: corvantis-agent-manifest FILE\n");
    return 2;
  }
  const std::string name = "corvantis-config";
  const nlohmann::ordered_json manifest{{"module", name},
                                        {"version", tessary::versions::VersionAndBuild()},
                                        {"created", nullptr},
                                        {"os", platform::kOs},
                                        {"arch", platform::kArch},
                                        {"exe", name + std::string(platform::kExeSuffix)},
                                        {"checksums", nlohmann::json::object()}};
  if (auto s = cio::StringWrite(manifest.dump(2) + "\n", argv[1], 0644, cio::Durability::kNone); !s) {
    fmt::print(stderr, "cannot write {}: {}\n", argv[1], s.error().text());
    return 1;
  }
  return 0;
}
