// corvantis-config: the host agent.
//
// Start-up runs once, in this order, on the initial thread before any task exists: tie this process to
// the base program when that started it, seed the random generator, compute the system identifier, parse
// the command line, answer -version and -status, set up logging, raise the descriptor limit, load and
// check the configuration, answer -check-config (saying so when others may read the API key), export
// the configured proxies and report the proxies in effect, answer -check-connection with one check-in.
// Then the run: take the data directory's lock, route the shutdown signals (so one that comes from now
// on waits for the watcher rather than ending the process with modules left behind), end what modules a
// previous agent left running, create the configuration watcher and the application, start the watcher
// that turns the signals into the application's Stop, start the application and wait until it has
// stopped.
#include <fmt/format.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "common/bootstrap/flags.h"
#include "common/bootstrap/lifeline.h"
#include "common/bootstrap/loginit.h"
#include "common/bootstrap/signals.h"
#include "common/bootstrap/test_timings.h"
#include "common/conf/config.h"
#include "common/log/log.h"
#include "common/log/redact.h"
#include "common/platform/descriptors.h"
#include "common/platform/environment.h"
#include "common/platform/files.h"
#include "common/platform/paths.h"
#include "common/platform/process.h"
#include "common/status/report.h"
#include "common/status/state.h"
#include "common/timeout/random.h"
#include "tessary/app/app.h"
#include "tessary/confwatch/confwatch.h"
#include "tessary/registrar/identity.h"
#include "tessary/registrar/registrar.h"
#include "tessary/statebook/statebook.h"
#include "tessary/versions/versions.h"

namespace {

using namespace corvantis;
using namespace corvantis::tessary;

// Exit statuses of the agent process.
constexpr int kExitOk = 0;
constexpr int kExitLogging = 10;
constexpr int kExitConfiguration = 11;
constexpr int kExitConnection = 12;
// Another agent runs with the same data directory (or its lock file cannot be opened).
constexpr int kExitDataDirLocked = 14;

// The lock file that keeps a second agent off a data directory that one already uses.
constexpr std::string_view kLockFile = "agent.lock";

// Test-only: a shorter time, in milliseconds, that a stopping module gets before it is killed.
constexpr const char* kTestKillTimeVariable = "CORVANTIS_TEST_MODULE_KILL_MS";
// Test-only: a shorter least delay, in milliseconds, between two scheduled check-ins (the soak run
// checks in every second).
constexpr const char* kTestMinCheckinVariable = "CORVANTIS_TEST_MIN_CHECKIN_MS";
// Test-only: a shorter check-in time limit, in milliseconds, to start from (it may grow to twice that),
// so that a stalled intake is given up on in seconds.
constexpr const char* kTestCheckinLimitVariable = "CORVANTIS_TEST_CHECKIN_LIMIT_MS";
// Test-only: a shorter heartbeat tick, in milliseconds (a tick late by twice that is a stall of the
// agent's own), the silence after which a module is restarted (also its start grace), the run after
// which a module's restart back-off starts again, and the least time between two check-ins caused by
// configuration edits.
constexpr const char* kTestHeartbeatVariable = "CORVANTIS_TEST_HEARTBEAT_MS";
constexpr const char* kTestSilenceVariable = "CORVANTIS_TEST_MODULE_SILENCE_MS";
constexpr const char* kTestStableVariable = "CORVANTIS_TEST_MODULE_STABLE_MS";
constexpr const char* kTestConfigCheckinGapVariable = "CORVANTIS_TEST_CONFIG_CHECKIN_GAP_MS";

// Plain lines on standard output, unbuffered so that they keep their place among log lines there.
// A command's answer on standard output: when that cannot be written there is no one left to tell.
void Print(std::string_view text) { (void)platform::WriteAll(platform::kStdoutFd, text); }

// A configured proxy replaces the inherited variable; an empty one leaves it as inherited. Proxy URLs
// may carry a password: log lines show it masked.
void exportProxy(const char* variable, const std::string& proxy) {
  if (proxy.empty()) return;
  if (auto set = platform::SetEnv(variable, proxy); !set) {
    log::Error().Println(fmt::format("Failed to set {} to", variable), log::RedactUrl(proxy), set.error());
  }
}

// The application's options: the system's own, with the test-only durations that are set.
app::AppOptions RunOptions() {
  app::AppOptions options;
  module::ModuleTimings& modules = options.overlord.moduleTimings;
  if (auto ms = bootstrap::TestMillis(kTestKillTimeVariable)) modules.ForceKillTime = *ms;
  if (auto ms = bootstrap::TestMillis(kTestHeartbeatVariable)) {
    modules.HeartbeatFrequency = *ms;
    modules.LateTick = 2 * *ms;
  }
  if (auto ms = bootstrap::TestMillis(kTestSilenceVariable))
    modules.HeartbeatKillTime = modules.StartGrace = *ms;
  if (auto ms = bootstrap::TestMillis(kTestStableVariable)) modules.StablePeriod = *ms;
  if (auto ms = bootstrap::TestMillis(kTestConfigCheckinGapVariable))
    options.registrar.timings.configCheckinGap = *ms;
  if (auto ms = bootstrap::TestMillis(kTestMinCheckinVariable)) options.registrar.timings.minCheckin = *ms;
  if (auto ms = bootstrap::TestMillis(kTestCheckinLimitVariable)) {
    options.registrar.timings.trackerInitial = *ms;
    options.registrar.timings.trackerMax = 2 * *ms;
  }
  return options;
}

void reportProxy(const char* variable) {
  std::string value = platform::GetEnv(variable);
  if (value.empty()) {
    log::Info().Println(fmt::format("Not using {}", variable));
  } else {
    log::Info().Println(fmt::format("Using {}", variable), log::RedactUrl(value));
  }
}

}  // namespace

int main(int argc, char** argv) {
  platform::LimitAllocatorPools();
  bootstrap::FollowStartingBase();
  timeout::SeedFromClock();
  // The machine's identifier is fixed for the life of the process before anything else runs.
  (void)tessary::registrar::SystemId();

  flags::BaseFlags flags = bootstrap::ParseBaseFlags(argc, argv);
  if (flags.Version) {
    Print(fmt::format("Corvantis Agent config version {}\n", tessary::versions::VersionAndBuild()));
    return kExitOk;
  }
  // The operator's view of the agent that runs with this data directory; it exits with the verdict.
  if (flags.Status) {
    const status::Report report =
        status::AgentReport(flags.DataDir, flags.Json, datetime::Time::Now(), status::ProcessRuns);
    Print(report.text);
    return report.code;
  }

  if (auto logging = bootstrap::LogInit("config", flags.Log, flags.Verbosity); !logging) {
    Print(
        fmt::format("Failed to setup logging. Probably something to do with the log file specified.\n"
                    "Check your permissions and the log file path.\n"
                    "Error = {}\n",
                    logging.error()));
    return kExitLogging;
  }
  // Each module takes a few descriptors: the soft limit some systems start with would end the starts.
  const platform::DescriptorLimit limit = platform::RaiseDescriptorLimit();
  log::Debug().Println("Open descriptor limit", limit.After, "hard limit", limit.Hard, "was", limit.Before);

  auto config = conf::Load(flags.ConfigFile);
  if (!config) {
    Print(fmt::format("Could not load configuration: {}\n", config.error()));
    log::Fatal().Println("Could not load configuration:", config.error());
    return kExitConfiguration;
  }
  // A file that others may read gives the API key away. The check says so on standard output; a
  // connection check logs it once; a run logs it at each load of the file, the configuration watcher's.
  if (flags.CheckConfig) {
    if (auto exposure = conf::KeyExposure(flags.ConfigFile)) Print(*exposure + "\n");
    return kExitOk;
  }

  exportProxy("HTTP_PROXY", config->HttpProxy);
  exportProxy("HTTPS_PROXY", config->HttpsProxy);
  reportProxy("HTTP_PROXY");
  reportProxy("HTTPS_PROXY");

  if (flags.CheckConnection) {
    if (auto exposure = conf::KeyExposure(flags.ConfigFile)) log::Warn().Println(*exposure);
    auto registrar = tessary::registrar::NewRegistrar(*config, flags);
    return registrar->CheckConnection() ? kExitOk : kExitConnection;
  }

  // One agent per data directory: the lock is held until the process ends.
  const std::string lockPath = platform::JoinPath(flags.DataDir, kLockFile);
  auto lock = platform::LockExclusive(lockPath, 0644);
  if (!lock) {
    Print(fmt::format("Cannot take the data directory {}: {}\n", flags.DataDir, lock.error()));
    log::Fatal().Println("Cannot take the data directory", flags.DataDir, lock.error());
    return kExitDataDirLocked;
  }
  // From here on a shutdown signal waits for the watcher, started below.
  if (auto routed = bootstrap::RouteShutdownSignals(); !routed) {
    log::Error().Println("Cannot route the shutdown signals", routed.error());
  }
  // The previous agent with this data directory has ended (its lock is ours): nothing it started may
  // outlive it.
  // The count is for tests; each kill is logged where it happens.
  (void)statebook::EndModulesLeftBehind(platform::JoinPath(flags.DataDir, status::kAgentStateFile));

  // The watcher and the application live for the rest of the process: the shutdown-signal watcher's
  // task may still touch the application while the process exits. Held in statics, they stay reachable
  // to the end, so leak checkers do not count them.
  static auto* const watcher = confwatch::NewConfigWatcher(flags.ConfigFile).release();
  static auto* const application = new app::App(flags, *watcher, RunOptions());
  bootstrap::GoRetryWatchShutdownSignals(application->KillChannel(), [] { application->Stop(); });
  application->Start();
  application->Wait();
  return kExitOk;
}
