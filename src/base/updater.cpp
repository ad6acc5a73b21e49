#include "base/updater.h"

#include <fmt/format.h>

#include <chrono>
#include <string_view>

#include "base/upgrade_watch.h"
#include "base/versions/versions.h"
#include "common/bootstrap/test_timings.h"
#include "common/cio/cio.h"
#include "common/log/log.h"
#include "common/platform/environment.h"
#include "common/platform/files.h"
#include "common/platform/host.h"
#include "common/platform/paths.h"
#include "common/platform/process.h"
#include "common/safefunc/safefunc.h"
#include "common/status/rollback.h"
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

UpdaterOptions OptionsFromEnvironment() {
  UpdaterOptions options;
  if (auto ms = bootstrap::TestMillis("CORVANTIS_TEST_STABLE_MS")) options.StablePeriod = *ms;
  if (auto ms = bootstrap::TestMillis("CORVANTIS_TEST_UPGRADE_GRACE_MS")) options.Rollback.Grace = *ms;
  if (auto ms = bootstrap::TestMillis("CORVANTIS_TEST_WATCH_POLL_MS")) options.WatchPoll = *ms;
  return options;
}

std::expected<std::string, Error> configDefaultExe() {
  auto self = platform::ExecutablePath();
  if (!self) return Fail(self.error());
  return platform::JoinPath(platform::DirName(*self),
                            std::string("corvantis-config") + std::string(platform::kExeSuffix));
}

UpdaterApp::UpdaterApp(const flags::BaseFlags& flags, UpdaterOptions options)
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
  sync::MutexLock lock(mu);
  if (isShutdown) return;
  log::Trace().Println("Stopping updater");
  shutdownChannel.Raise();
  if (child) stopChildHaveLock();
  isShutdown = true;
}

void UpdaterApp::stopChildHaveLock() {
  // The request to stop fails when the agent has already ended (it is our unreaped child until then),
  // or when it cannot be delivered at all (on Windows neither its terminate event nor a console event
  // could be raised). The agent is then killed at once rather than after the grace; a kill fails
  // harmlessly when it has ended.
  if (!child->Terminate()) {
    (void)child->Kill();
    return;
  }
  safefunc::GoWaitGroup(shutdownGroup, "Stop-agent",
                        [agent = child, done = childDone, grace = options.StopGrace] {
                          if (done->WaitFor(grace)) return;
                          log::Warn().Println("Agent did not stop within", grace, "killing it");
                          (void)agent->Kill();  // fails only when it ended meanwhile, as wanted
                        });
}

void UpdaterApp::Wait() {
  log::Trace().Println("Waiting updater");
  shutdownGroup.Wait();
}

Status UpdaterApp::runConfigLoop() {
  while (!shutdownChannel.Raised()) {
    bool handedOff = false;
    auto path = agentPath(&handedOff);
    if (!path) return Fail(path.error());
    prepareWatch(*path, handedOff);

    const auto started = std::chrono::steady_clock::now();
    int pid = 0;
    RunFindings findings;
    sync::WaitGroup watching;
    Status run =
        runAgentAt(*path, flags.ToModuleArgs(), true, [&](int agentPid, std::shared_ptr<sync::Signal> done) {
          pid = agentPid;
          safefunc::GoWaitGroup(watching, "Watch-agent",
                                [this, exe = *path, agentPid, at = datetime::Time::Now(), done, w = watch,
                                 &findings] { watchRun(exe, agentPid, at, *done, w, findings); });
        });
    watching.Wait();
    lastCheckedIn = pid > 0 && (findings.checkedIn || AgentCheckedIn(flags.DataDir, pid));

    // The outcome as the watch counts it: a failure, or the quick exit 0 that counts as one.
    Status outcome = run;
    if (run) {
      if (options.QuickExit <= std::chrono::nanoseconds::zero() ||
          std::chrono::steady_clock::now() - started >= options.QuickExit) {
        quickExits = 0;
      } else if (++quickExits >= options.QuickExitsInARow && !shutdownChannel.Raised()) {
        const std::string text =
            fmt::format("agent exited with status 0 within {} of its start {} times in a row",
                        log::DurationText(options.QuickExit), quickExits);
        log::Warn().Println("Backing off:", text);
        outcome = Fail(text);
      }
    } else {
      quickExits = 0;
    }
    if (!shutdownChannel.Raised() && judgeRun(findings, outcome)) continue;  // the rollback target at once
    if (!outcome) return outcome;
  }
  return {};
}

void UpdaterApp::prepareWatch(const std::string& path, bool handedOff) {
  if (!watchLoaded) {
    watch = LoadWatch(flags.DataDir);
    watchLoaded = true;
  }
  // The hand-off file names another executable now: the one watched is not run any more.
  if (watch && watch->Executable != path) {
    log::Info().Println("No longer watching agent", watch->Executable);
    watch.reset();
    RemoveWatch(flags.DataDir);
  }
  // A hand-off since the last start: the agent that ran last asked for this executable. (A hand-off file
  // found at this program's start, without a watch on disk, was put there before and is not judged.)
  if (!watch && handedOff && !lastStarted.empty() && path != lastStarted) {
    auto good = LoadLastGood(flags.DataDir);
    if (!good || good->Executable != path) {
      watch = WatchState{.Executable = path,
                         .Version = StoreVersionOf(flags.DataDir, path),
                         .Since = datetime::Time::Now(),
                         .Failures = 0,
                         .PreviousCheckedIn = lastCheckedIn,
                         .CheckedIn = false};
      log::Info().Println("Watching upgraded agent", path, "for", options.Rollback.Grace);
      if (auto st = SaveWatch(flags.DataDir, *watch); !st)
        log::Warn().Println("Failed to save upgrade watch", st.error());
    }
  }
  lastStarted = path;
}

void UpdaterApp::watchRun(const std::string& path, int pid, datetime::Time startedAt,
                          const sync::Signal& done, std::optional<WatchState> w, RunFindings& findings) {
  auto good = LoadLastGood(flags.DataDir);
  bool proving = !good || good->Executable != path;
  while (w || proving) {
    // Without a watch only the end of the stable period matters.
    std::chrono::nanoseconds wait = options.WatchPoll;
    if (!w) wait = std::max(wait, options.StablePeriod - datetime::Time::Now().Sub(startedAt));
    if (done.WaitFor(wait)) return;
    const datetime::Time now = datetime::Time::Now();
    const bool checkedIn = AgentCheckedIn(flags.DataDir, pid);
    findings.checkedIn = findings.checkedIn || checkedIn;
    if (proving && checkedIn && now.Sub(startedAt) >= options.StablePeriod) {
      proving = false;
      const LastGood record{.Executable = path,
                            .DefaultAgent = DefaultAgentPrint(configDefaultExe().value_or("")),
                            .RecordedAt = now};
      if (auto st = SaveLastGood(flags.DataDir, record); !st) {
        log::Warn().Println("Failed to record the last good agent", st.error());
      } else {
        log::Info().Println("Recorded last good agent", path);
      }
    }
    if (!w) continue;
    if (checkedIn && !w->CheckedIn) {
      w->CheckedIn = true;
      // Kept in memory for this run either way; only a restart of the base program would miss it.
      (void)SaveWatch(flags.DataDir, *w);
    }
    const Decision d = options.Rollback.While(*w, now);
    if (d.verdict == Verdict::kWatching) continue;
    findings.decision = d;
    if (d.verdict == Verdict::kPassed) {
      log::Info().Println("Upgraded agent passed its watch", path);
      RemoveWatch(flags.DataDir);
      w.reset();
      continue;
    }
    // The rollback follows the end of this agent, which is asked to stop the way Stop asks it.
    sync::MutexLock lock(mu);
    if (child && !isShutdown) stopChildHaveLock();
    return;
  }
}

bool UpdaterApp::judgeRun(const RunFindings& findings, const Status& outcome) {
  if (!watch) return false;
  if (lastCheckedIn) watch->CheckedIn = true;
  Decision d;
  if (findings.decision) {
    d = *findings.decision;
  } else {
    d = options.Rollback.AfterRun(*watch,
                                  RunEnd{.failed = !outcome, .what = outcome ? "" : outcome.error().text()},
                                  datetime::Time::Now());
  }
  switch (d.verdict) {
    case Verdict::kRollBack:
      rollBack(d.reason);
      return true;
    case Verdict::kPassed:
      watch.reset();
      RemoveWatch(flags.DataDir);
      return false;
    case Verdict::kWatching:
      if (auto st = SaveWatch(flags.DataDir, *watch); !st)
        log::Warn().Println("Failed to save upgrade watch", st.error());
      return false;
  }
  return false;
}

void UpdaterApp::rollBack(const std::string& reason) {
  const WatchState given = *watch;
  watch.reset();
  const std::string defaultExe = configDefaultExe().value_or("");
  std::string target = defaultExe;
  if (auto good = LoadLastGood(flags.DataDir);
      good && good->Executable != given.Executable && IsExecutableFile(good->Executable)) {
    // The operator's upgrade wins: a default agent installed after the last good one was recorded.
    if (good->Executable == defaultExe || DefaultAgentPrint(defaultExe) == good->DefaultAgent) {
      target = good->Executable;
    } else {
      log::Info().Println("The default agent was installed after the last good agent", good->Executable);
    }
  }
  log::Error().Println("Rolling back agent upgrade", given.Executable,
                       "version " + (given.Version.empty() ? std::string("unknown") : given.Version) + ":",
                       reason);
  if (!given.Version.empty()) {
    if (auto st = status::AddRejectedVersion(flags.DataDir, given.Version); !st)
      log::Error().Println("Failed to record the rejected agent version", given.Version, st.error());
  }
  const std::string location = flags.ExeLocation();
  const status::RollbackState record{.Executable = given.Executable,
                                     .Version = given.Version,
                                     .Reason = reason,
                                     .RolledBackAt = datetime::Time::Now(),
                                     .RunningInstead = target};
  if (auto st = cio::StringWrite(status::EncodeRollbackState(record), location + ".rejected", 0644,
                                 cio::Durability::kSync);
      !st) {
    log::Error().Println("Failed to write", location + ".rejected", st.error());
  }
  Status placed = target == defaultExe ? platform::Remove(location)
                                       : cio::StringWrite(target, location, 0644, cio::Durability::kSync);
  if (!placed && !placed.error().Is(ErrorKind::kNotFound)) {
    log::Error().Println("Failed to replace the hand-off file", location, placed.error());
  }
  RemoveWatch(flags.DataDir);
  log::Info().Println("Running agent", target, "instead");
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

std::expected<std::string, Error> UpdaterApp::agentPath(bool* handedOff) {
  std::string path = HandOffExecutable(flags.ExeLocation());
  if (handedOff != nullptr) *handedOff = !path.empty();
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
  return runAgentAt(*path, args, record, nullptr);
}

Status UpdaterApp::runAgentAt(
    const std::string& exe, const std::vector<std::string>& args, bool record,
    const std::function<void(int pid, std::shared_ptr<sync::Signal> done)>& started) {
  const std::string* path = &exe;
  std::shared_ptr<platform::Process> agent;
  std::shared_ptr<sync::Signal> done;
  {
    sync::MutexLock lock(mu);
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
  if (started) started(agent->Pid(), done);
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
    sync::MutexLock lock(mu);
    child.reset();
    childDone.reset();
  }
  if (state && state->Success()) return {};
  Error err = state ? Error(state->String()) : state.error();
  log::Fatal().Println("Error waiting command", err);
  return Fail(err);
}

}  // namespace corvantis::base
