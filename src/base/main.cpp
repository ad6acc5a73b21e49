// corvantis-base: the service that keeps running the agent.
//
// Start-up runs once, in this order, on the initial thread: seed the random generator, parse the
// command line, answer -version and -status, require -config and -datadir, check the data directory, set up
// logging, raise the descriptor limit, name this process in the environment its agents inherit, answer
// the check modes by running the agent once. Then the run: route the shutdown signals and start their
// watcher before any task or child exists (a terminate signal from then on stops the updater rather than
// ending the process the default way), become the reaper of what a dead agent leaves, and run the
// updater as a service until it is stopped.
#include <fmt/format.h>

#include <string>
#include <string_view>

#include "base/svc/svc.h"
#include "base/updater.h"
#include "base/versions/versions.h"
#include "common/bootstrap/flags.h"
#include "common/bootstrap/lifeline.h"
#include "common/bootstrap/loginit.h"
#include "common/bootstrap/signals.h"
#include "common/log/log.h"
#include "common/platform/descriptors.h"
#include "common/platform/process.h"
#include "common/status/report.h"
#include "common/timeout/random.h"

namespace {

using namespace corvantis;

// Exit statuses of the base program.
constexpr int kExitOk = 0;
constexpr int kExitFailed = 1;
constexpr int kExitLogging = 10;
constexpr int kExitDataDir = 13;
constexpr int kExitService = 20;

// Plain lines on standard output, unbuffered so that they keep their place among log lines there.
// A command's answer on standard output: when that cannot be written there is no one left to tell.
void Print(std::string_view text) { (void)platform::WriteAll(platform::kStdoutFd, text); }

// Runs the agent once with `check` after the passed-on flags: 0 when it exited with status 0.
int runCheck(base::UpdaterApp& app, const flags::BaseFlags& flags, const char* check) {
  std::vector<std::string> args = flags.ToModuleArgs();
  args.emplace_back(check);
  return app.runConfig(args) ? kExitOk : kExitFailed;
}

}  // namespace

int main(int argc, char** argv) {
  platform::LimitAllocatorPools();
  timeout::SeedFromClock();

  flags::BaseFlags flags = bootstrap::ParseBaseFlags(argc, argv);
  if (flags.Version) {
    Print(fmt::format("Corvantis Agent base version {}\n", base::versions::VersionAndBuild()));
    return kExitOk;
  }
  // The operator's view of this program and its agent for the data directory; exits with the verdict.
  if (flags.Status) {
    const status::Report report =
        status::BaseReport(flags.DataDir, flags.Json, datetime::Time::Now(), status::ProcessRuns);
    Print(report.text);
    return report.code;
  }
  if (flags.ConfigFile.empty()) {
    Print("Config file is required!\n");
    bootstrap::PrintUsage(argc, argv);
    return kExitFailed;
  }
  if (flags.DataDir.empty()) {
    Print("Data dir is required!\n");
    bootstrap::PrintUsage(argc, argv);
    return kExitFailed;
  }
  if (!bootstrap::DataDirInit("base", flags.DataDir)) {
    Print("Data dir must exist and be writable by this process!\n");
    return kExitDataDir;
  }
  if (auto logging = bootstrap::LogInit("base", flags.Log, flags.Verbosity); !logging) {
    Print(
        fmt::format("Failed to setup logging. Probably something to do with the log file specified.\n"
                    "Check your permissions and the log file path.\n"
                    "Error = {}\n",
                    logging.error()));
    return kExitLogging;
  }

  const platform::DescriptorLimit limit = platform::RaiseDescriptorLimit();
  log::Debug().Println("Open descriptor limit", limit.After, "hard limit", limit.Hard, "was", limit.Before);
  if (auto announced = bootstrap::AnnounceBaseToChildren(); !announced) {
    log::Warn().Println("Cannot name this process to the agent", announced.error());
  }

  // Lives for the rest of the process: the signal watcher's stop operation may run during exit.
  static base::UpdaterApp app(flags, [] {
    base::UpdaterOptions options = base::OptionsFromEnvironment();
    options.AdoptOrphans = true;
    return options;
  }());
  if (flags.CheckConfig) return runCheck(app, flags, "-check-config");
  if (flags.CheckConnection) return runCheck(app, flags, "-check-connection");

  // The signals are routed here, on this thread, before the watcher's task or any agent starts.
  bootstrap::GoRetryWatchShutdownSignals(std::make_shared<sync::Signal>(), [] { app.Stop(); });
  if (auto reaper = platform::BecomeChildSubreaper(); !reaper) {
    log::Warn().Println("Cannot adopt what a dead agent leaves", reaper.error());
  }
  if (auto run = base::svc::Run(app); !run) {
    log::Error().Println("Failed to run application", run.error());
    return kExitService;
  }
  return app.ExitSuccess() ? kExitOk : kExitFailed;
}
