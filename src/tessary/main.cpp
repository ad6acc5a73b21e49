// corvantis-config: the host agent.
//
// Start-up runs once, in this order, on the initial thread before any task exists: seed the random
// generator, compute the system identifier, parse the command line, answer -version, set up logging,
// load and check the configuration, answer -check-config, export the configured proxies and report the
// proxies in effect, answer -check-connection with one check-in.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/bootstrap/flags.h"
#include "common/bootstrap/loginit.h"
#include "common/conf/config.h"
#include "common/log/log.h"
#include "common/platform/env.h"
#include "common/platform/io.h"
#include "common/platform/process.h"
#include "common/timeout/random.h"
#include "tessary/registrar/identity.h"
#include "tessary/registrar/registrar.h"
#include "tessary/versions/versions.h"

namespace {

using namespace corvantis;

// Exit statuses of the agent process.
constexpr int kExitOk = 0;
constexpr int kExitLogging = 10;
constexpr int kExitConfiguration = 11;
constexpr int kExitConnection = 12;
// The run after the start-up checks is not part of this build: stopping there is a failure, not a run.
constexpr int kExitNotBuilt = 1;

// Plain lines on standard output, unbuffered so that they keep their place among log lines there.
void Print(std::string_view text) { (void)platform::WriteAll(platform::kStdoutFd, text); }

// A configured proxy replaces the inherited variable; an empty one leaves it as inherited. Proxy URLs
// may carry a password: log lines show it masked.
void exportProxy(const char* variable, const std::string& proxy) {
  if (proxy.empty()) return;
  if (auto set = platform::SetEnv(variable, proxy); !set) {
    log::Error().Println(fmt::format("Failed to set {} to", variable), conf::RedactProxy(proxy), set.error());
  }
}

void reportProxy(const char* variable) {
  std::string value = platform::GetEnv(variable);
  if (value.empty()) {
    log::Info().Println(fmt::format("Not using {}", variable));
  } else {
    log::Info().Println(fmt::format("Using {}", variable), conf::RedactProxy(value));
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::TerminateWhenParentDies();
  timeout::SeedFromClock();
  // The machine's identifier is fixed for the life of the process before anything else runs.
  (void)tessary::registrar::SystemId();

  bootstrap::BaseFlags flags = bootstrap::ParseBaseFlags(argc, argv);
  if (flags.Version) {
    Print(fmt::format("Corvantis Agent config version {}\n", tessary::versions::VersionAndBuild()));
    return kExitOk;
  }

  if (auto logging = bootstrap::LogInit("config", flags.Log, flags.Verbosity); !logging) {
    Print(
        fmt::format("Failed to setup logging. Probably something to do with the log file specified.\n"
                    "Check your permissions and the log file path.\n"
                    "Error = {}\n",
                    logging.error()));
    return kExitLogging;
  }

  auto config = conf::Load(flags.ConfigFile);
  if (!config) {
    Print(fmt::format("Could not load configuration: {}\n", config.error()));
    log::Fatal().Println("Could not load configuration:", config.error());
    return kExitConfiguration;
  }
  if (flags.CheckConfig) return kExitOk;

  exportProxy("HTTP_PROXY", config->HttpProxy);
  exportProxy("HTTPS_PROXY", config->HttpsProxy);
  reportProxy("HTTP_PROXY");
  reportProxy("HTTPS_PROXY");

  if (flags.CheckConnection) {
    auto registrar = tessary::registrar::NewRegistrar(*config, flags);
    return registrar->CheckConnection() ? kExitOk : kExitConnection;
  }

  Print("The agent run is not part of this build yet: stopping after the start-up checks.\n");
  return kExitNotBuilt;
}
