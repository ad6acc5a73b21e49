// corvantis-intake-sim: the local intake service, for trying the agent out on one machine.
//
//   corvantis-intake-sim --scenario scenarios/example.json [--root build/release] [--port 8080]
//                        [--port-file FILE]
//
// It listens on 127.0.0.1 only, prints the intake URL to configure, writes the port to --port-file
// once it listens (for scripts that asked for an ephemeral port), and runs until interrupted or
// terminated. Exit status: 0 after a stop, 1 when the scenario does not load or the port cannot be
// bound, 2 for a command-line error.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/bootstrap/loginit.h"
#include "common/cio/cio.h"
#include "common/platform/signals.h"
#include "common/sync/signal.h"
#include "intake-sim/intake_sim.h"

using namespace corvantis;

namespace {

int usage(const std::string& why) {
  fmt::print(stderr,
             "{}\nusage: corvantis-intake-sim --scenario FILE [--root DIR] [--port N] [--port-file FILE] "
             "[--verbose 0..6]\n",
             why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  intakesim::IntakeSimOptions options;
  std::string portFile;
  long long verbosity = 4;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) return usage(fmt::format("{}: missing value", arg));
    const std::string value = argv[++i];
    if (arg == "--scenario") {
      options.scenarioFile = value;
    } else if (arg == "--root") {
      options.root = value;
    } else if (arg == "--port-file") {
      portFile = value;
    } else if (arg == "--port" || arg == "--verbose") {
      char* end = nullptr;
      const long n = std::strtol(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || n < 0 || n > 65535)
        return usage(fmt::format("{}: bad number {}", arg, value));
      (arg == "--port" ? options.port = static_cast<int>(n) : verbosity = n);
    } else {
      return usage(fmt::format("unknown argument {}", arg));
    }
  }
  if (options.scenarioFile.empty()) return usage("--scenario is required");
  if (auto s = bootstrap::LogInit("intake-sim", "stdout", verbosity); !s) {
    fmt::print("Failed to set up logging: {}\n", s.error().text());
    return 1;
  }
  sync::Signal stop;
  // Before any task starts, so every task inherits the routing.
  if (auto s =
          platform::RouteSignals({platform::ShutdownSignal::kInterrupt, platform::ShutdownSignal::kTerminate},
                                 [&stop](platform::ShutdownSignal) { stop.Raise(); });
      !s) {
    fmt::print("Cannot route the shutdown signals: {}\n", s.error().text());
    return 1;
  }
  auto sim = intakesim::IntakeSim::Start(options);
  if (!sim) {
    fmt::print("{}\n", sim.error().text());
    std::fflush(stdout);
    return 1;
  }
  // The port file is in place before the line that announces the service.
  if (!portFile.empty()) {
    if (auto s = cio::StringWrite(std::to_string((*sim)->Port()), portFile, 0644, cio::Durability::kNone);
        !s) {
      fmt::print("Cannot write {}: {}\n", portFile, s.error().text());
      return 1;
    }
  }
  fmt::print("Intake simulator on {} (status page {}/, intake URL {})\n", (*sim)->Url(), (*sim)->Url(),
             (*sim)->IntakeUrl());
  std::fflush(stdout);
  stop.Wait();
  (*sim)->Stop();
  fmt::print("Intake simulator stopped\n");
  return 0;
}
