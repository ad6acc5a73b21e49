// corvantis-base: the service that keeps running the agent.
#include <cstdio>
#include <string>

#include "common/bootstrap/flags.h"
#include "common/bootstrap/loginit.h"
#include "base/versions/versions.h"

int main(int argc, char** argv) {
  using namespace corvantis;
  bootstrap::BaseFlags flags = bootstrap::ParseBaseFlags(argc, argv);
  if (flags.Version) {
    std::printf("%s\n", base::versions::VersionAndBuild().c_str());
    return 0;
  }
  if (auto s = bootstrap::LogInit("base", flags.Log, flags.Verbosity); !s) {
    std::printf("Failed to initialize logging: %s\n", s.error().text().c_str());
    return 10;
  }
  std::printf("corvantis-base: the updater loop is not available in this build yet\n");
  return 1;
}
