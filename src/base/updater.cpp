#include "base/updater.h"

#include <fmt/format.h>

#include <chrono>
#include <string_view>

#include "base/versions/versions.h"
#include "common/cio/cio.h"
#include "common/log/log.h"
#include "common/platform/files.h"
#include "common/platform/host.h"
#include "common/platform/paths.h"
#include "common/platform/process.h"
#include "common/safefunc/safefunc.h"
#include "common/status/state.h"
#include "common/text/text.h"

namespace corvantis::base {
namespace {

// Only the first bytes of the hand-off file are ever looked at: a path is far shorter.
constexpr size_t kExeLocationLength = 4096;

// A regular file with an execute permission bit: anything else in the hand-off file (nothing, a
// directory, a leftover data file) would fail to start every time, so the default agent runs instead.
bool IsExecutableFile(const std::string& path) {
  auto info = platform::Stat(path);
  return info && info->IsRegular() && (info->mode & 0111) != 0;
}

}  // namespace

std::expected<std::string, Error> configDefaultExe() {
  auto self = platform::ExecutablePath();
  if (!self) return Fail(self.error());
  return platform::JoinPath(platform::DirName(*self),
                            std::string("corvantis-config") + std::string(platform::kExeSuffix));
}

UpdaterApp::UpdaterApp(const bootstrap::BaseFlags& flags, UpdaterOptions options)
    : options(options), flags(flags) {}

void UpdaterApp::Start() {
  log::Trace().Println("Starting updater");
  safefunc::RetryConfig config = safefunc::DefaultRetryConfig();
  config.BaseDelay = options.BaseDelay;
  config.MaxDelay = options.MaxDelay;
  config.ResetDelayDuration = options.ResetDelayDuration;
  config.ShutdownChannel = safefunc::Borrow(shutdownChannel);
  safefunc::GoWaitGroupRetry(shutdownGroup, "run-base", config, [this] { return runConfigLoop(); });
}

void UpdaterApp::Stop() {
  std::lock_guard<std::mutex> lock(mu);
  if (isShutdown) return;
  log::Trace().Println("Stopping updater");
  shutdownChannel.Raise();
  if (child) stopChildHaveLock();
  isShutdown = true;
}

void UpdaterApp::stopChildHaveLock() {
  (void)child->Terminate();
  safefunc::GoWaitGroup(shutdownGroup, "Stop-agent",
                        [agent = child, done = childDone, grace = options.StopGrace] {
                          if (done->WaitFor(grace)) return;
                          log::Warn().Println("Agent did not stop within", grace, "killing it");
                          (void)agent->Kill();
                        });
}

void UpdaterApp::Wait() {
  log::Trace().Println("Waiting updater");
  shutdownGroup.Wait();
}

Status UpdaterApp::runConfigLoop() {
  while (!shutdownChannel.Raised()) {
    const auto started = std::chrono::steady_clock::now();
    if (auto run = runAgent(flags.ToModuleArgs(), true); !run) {
      quickExits = 0;
      return run;
    }
    if (options.QuickExit <= std::chrono::nanoseconds::zero() ||
        std::chrono::steady_clock::now() - started >= options.QuickExit) {
      quickExits = 0;
      continue;
    }
    if (++quickExits >= options.QuickExitsInARow && !shutdownChannel.Raised()) {
      const std::string text =
          fmt::format("agent exited with status 0 within {} of its start {} times in a row",
                      log::DurationText(options.QuickExit), quickExits);
      log::Warn().Println("Backing off:", text);
      return Fail(text);
    }
  }
  return {};
}

std::string HandOffExecutable(const std::string& location) {
  std::string text;
  if (auto read = cio::StringReadTruncated(location, kExeLocationLength); !read) {
    log::Warn().Println("Failed to read exe location from", location, read.error());
  } else {
    text = std::move(*read);
  }
  std::string path(text::Trim(text));
  if (!IsExecutableFile(path)) {
    log::Warn().Println("Unable to execute", path, "will use default");
    path.clear();
  }
  return path;
}

std::expected<std::string, Error> UpdaterApp::agentPath() {
  std::string path = HandOffExecutable(flags.ExeLocation());
  if (path.empty()) {
    auto defaultExe = configDefaultExe();
    if (!defaultExe) {
      log::Fatal().Println("Unable to get default config", defaultExe.error());
      return Fail(defaultExe.error());
    }
    path = std::move(*defaultExe);
  }
  return path;
}

Status UpdaterApp::runConfig(const std::vector<std::string>& args) { return runAgent(args, false); }

void UpdaterApp::recordAgent(const std::string& executable, int agentPid) {
  const status::BaseState state{.Version = versions::VersionAndBuild(),
                                .Pid = platform::CurrentPid(),
                                .StartedAt = startedAt,
                                .AgentExecutable = executable,
                                .AgentPid = agentPid,
                                .AgentStartedAt = datetime::Time::Now()};
  const std::string path = platform::JoinPath(flags.DataDir, status::kBaseStateFile);
  if (auto st = cio::StringWrite(status::EncodeBaseState(state), path, 0644, cio::Durability::kSync); !st) {
    log::Warn().Println("Failed to write base state", path, st.error());
  }
}

Status UpdaterApp::runAgent(const std::vector<std::string>& args, bool record) {
  auto path = agentPath();
  if (!path) return Fail(path.error());
  std::shared_ptr<platform::Process> agent;
  std::shared_ptr<sync::Signal> done;
  {
    std::lock_guard<std::mutex> lock(mu);
    if (isShutdown) return {};
    log::Info().Println("Starting process", *path, "with args", args);
    auto started = platform::Process::Start({.Path = *path, .Args = args});
    if (!started) {
      log::Fatal().Println("Error starting command", started.error());
      return Fail(started.error());
    }
    child = agent = std::move(*started);
    childDone = done = std::make_shared<sync::Signal>();
  }
  if (record) recordAgent(*path, agent->Pid());
  if (options.AdoptOrphans) platform::WaitReapingOrphans(agent->Pid());
  auto state = agent->Wait();
  // What the agent started was handed to this process when the agent died: none of it may outlive it.
  if (options.AdoptOrphans) {
    if (const int killed = platform::KillAdoptedProcesses(); killed > 0) {
      log::Warn().Println("Killed processes the agent left running", killed);
    }
  }
  done->Raise();
  {
    std::lock_guard<std::mutex> lock(mu);
    child.reset();
    childDone.reset();
  }
  if (state && state->Success()) return {};
  Error err = state ? Error(state->String()) : state.error();
  log::Fatal().Println("Error waiting command", err);
  return Fail(err);
}

}  // namespace corvantis::base
