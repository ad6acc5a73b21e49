// corvantis-config: the host agent.
#include <cstdio>
#include <string>

#include "common/bootstrap/flags.h"
#include "common/bootstrap/loginit.h"
#include "tessary/versions/versions.h"

int main(int argc, char** argv) {
  using namespace corvantis;
  bootstrap::BaseFlags flags = bootstrap::ParseBaseFlags(argc, argv);
  if (flags.Version) {
    std::printf("%s\n", tessary::versions::VersionAndBuild().c_str());
    return 0;
  }
  if (auto s = bootstrap::LogInit("config", flags.Log, flags.Verbosity); !s) {
    std::printf("Failed to initialize logging: %s\n", s.error().text().c_str());
    return 10;
  }
  std::printf("corvantis-config: the agent run is not available in this build yet\n");
  return 1;
}
