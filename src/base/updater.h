// UpdaterApp: the base program's application object. It keeps the agent running as a child process:
// its task "run-base" reads the upgrade hand-off file, starts the agent it names (or the default agent
// next to this program), waits for it and starts it again, at once after an exit with status 0 and
// after a back-off delay after any failure, for as long as the program runs.
//
// Ownership and threads: the entry point creates one UpdaterApp and keeps it for the life of the
// process. Start, Stop and Wait are called by the service host; Stop may also be called concurrently by
// the shutdown-signal watcher, and only the first call acts. The agent is always started from the task
// that then waits for it (the "run-base" task, or the entry point's thread in the check modes), so the
// agent's request to be terminated when its parent dies follows that task's life.
//
// State file: each agent the "run-base" task starts is recorded in "base-state.json" in the data
// directory (this program's version, pid and start, the agent executable, its pid and start) for the
// operator's -status; the check modes record nothing.
//
// Orphans: with AdoptOrphans, nothing an agent started outlives that agent's end by more than the time
// it takes to kill it (see UpdaterOptions).
//
// Upgrades and rollback: the first start of an executable that the hand-off file newly names begins a
// watch of it (RollbackPolicy, kept on disk in upgrade-watch.json so that it outlives a restart of this
// program). When the policy gives the executable up, the base program moves the hand-off aside to
// "exe-location.rejected", lists the version in "rejected-versions", and runs the last good executable
// (last-good), or the default agent when there is none or the default agent was installed after it.
// While an agent runs under watch, or has not yet proved itself good, the task "Watch-agent" looks at
// its state file every WatchPoll; it may stop the agent for a rollback the way Stop does.
//
// Stopping: Stop sends the running agent the terminate signal, so the agent stops its modules its own
// way, and kills it only when it has not ended after StopGrace. Recording a new agent and Stop exclude
// each other, and no agent is started once Stop has run, so a stop never misses an agent.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/rollback_policy.h"
#include "base/svc/svc.h"
#include "common/datetime/datetime.h"
#include "common/errors/error.h"
#include "common/flags/flags.h"
#include "common/platform/process.h"
#include "common/sync/mutex.h"
#include "common/sync/signal.h"
#include "common/sync/waitgroup.h"

namespace corvantis::base {

struct UpdaterOptions {
  // Back-off of "run-base" after a failed agent run.
  std::chrono::nanoseconds BaseDelay = std::chrono::seconds(1);
  std::chrono::nanoseconds MaxDelay = std::chrono::seconds(60);
  std::chrono::nanoseconds ResetDelayDuration = std::chrono::seconds(300);
  // How long Stop lets the agent stop after the terminate signal before it kills it: longer than the
  // agent's own wait for a stopping module (30 s), so the agent gets to stop its modules.
  std::chrono::nanoseconds StopGrace = std::chrono::seconds(35);
  // An agent that exits with status 0 is started again at once, unless it keeps doing so right after
  // its start: the QuickExitsInARow-th such exit in a row, each within QuickExit of its start, counts as
  // a failed run (with the back-off above), so a broken agent cannot make the base start it in a tight
  // loop. Zero turns this off.
  std::chrono::nanoseconds QuickExit = std::chrono::seconds(1);
  int QuickExitsInARow = 3;
  // The program is the child subreaper of what its agents start (platform::BecomeChildSubreaper), and
  // every child it has besides the agent is such an orphan: while an agent runs, orphans that end are
  // reaped; once it has ended, every process it left behind (a module with its process group, whatever
  // that started) is killed and reaped before the next agent starts. Only the program's entry point
  // sets it: it reaps children the updater did not start.
  bool AdoptOrphans = false;
  //
  // An agent that ran this long and showed a successful check-in since its start is the last good one.
  std::chrono::nanoseconds StablePeriod = std::chrono::minutes(10);
  // When a handed-over executable is given up.
  RollbackPolicy Rollback{};
  // How often the agent's state file is looked at while its run is watched.
  std::chrono::nanoseconds WatchPoll = std::chrono::seconds(5);
};

// The updater's options with the test-only shortenings that the environment sets: whole milliseconds
// in CORVANTIS_TEST_STABLE_MS, CORVANTIS_TEST_UPGRADE_GRACE_MS and CORVANTIS_TEST_WATCH_POLL_MS.
UpdaterOptions OptionsFromEnvironment();

// The default agent executable: "corvantis-config" (with the platform's executable suffix) in the
// directory of this program's own executable.
std::expected<std::string, Error> configDefaultExe();

// The agent executable the upgrade hand-off file at `location` names: its first 4096 bytes without
// surrounding white space, when that is a regular file with an execute permission bit. Empty otherwise,
// after a Warn line ("Failed to read exe location from" for an unreadable file, "Unable to execute" for
// anything that does not name an executable file), so the caller runs the default agent instead.
std::string HandOffExecutable(const std::string& location);

class UpdaterApp final : public svc::Service {
 public:
  explicit UpdaterApp(const flags::BaseFlags& flags, UpdaterOptions options = {});
  ~UpdaterApp() override = default;
  UpdaterApp(const UpdaterApp&) = delete;
  UpdaterApp& operator=(const UpdaterApp&) = delete;

  std::string Name() const override { return "base"; }
  const sync::Signal& ShutdownChannel() const override { return shutdownChannel; }
  // Starts "run-base". Call once.
  void Start() override;
  // Raises the shutdown signal and asks the running agent to stop (see above). Returns at once.
  void Stop() override;
  // Returns once "run-base" and the stop of the agent have ended.
  void Wait() override;

  // Runs the agent once with `args` and waits for it: success when it exited with status 0. The
  // executable is the path in the hand-off file when that names an executable file, else the default.
  // After Stop nothing is started, and the result is success.
  Status runConfig(const std::vector<std::string>& args);

  // exitSuccess as the entry point reads it after the service run: always set by this updater.
  bool ExitSuccess() const { return exitSuccess; }

 private:
  // What the task "Watch-agent" found during one agent run; read by "run-base" once the task ended.
  struct RunFindings {
    bool checkedIn = false;
    std::optional<Decision> decision;  // the watch passed, or the agent was stopped for a rollback
  };

  Status runConfigLoop();
  // runConfig, recording the started agent in the state file when `record`.
  Status runAgent(const std::vector<std::string>& args, bool record);
  // runAgent with the executable `path`; `started` (may be empty) is called with the agent's process id
  // and its done signal once it runs.
  Status runAgentAt(const std::string& path, const std::vector<std::string>& args, bool record,
                    const std::function<void(int pid, std::shared_ptr<sync::Signal> done)>& started);
  void recordAgent(const std::string& executable, int agentPid);
  // The executable to run; `handedOff` tells whether the hand-off file named it.
  std::expected<std::string, Error> agentPath(bool* handedOff = nullptr);
  // Begins, goes on with or drops the watch before a start of `path`.
  void prepareWatch(const std::string& path, bool handedOff);
  // Body of "Watch-agent" for the agent `pid` started from `path` at `startedAt`.
  void watchRun(const std::string& path, int pid, datetime::Time startedAt, const sync::Signal& done,
                std::optional<WatchState> watch, RunFindings& findings);
  // Counts the ended run against the watch; true when it rolled back.
  bool judgeRun(const RunFindings& findings, const Status& outcome);
  void rollBack(const std::string& reason);
  // Sends the recorded agent the terminate signal and starts its kill after the grace period.
  void stopChildHaveLock() REQUIRES(mu);

  const UpdaterOptions options;
  const flags::BaseFlags& flags;
  sync::Signal shutdownChannel;
  sync::WaitGroup shutdownGroup;  // "run-base" and the agent's kill watchdog
  const bool exitSuccess = true;
  const datetime::Time startedAt = datetime::Time::Now();
  int quickExits = 0;  // only "run-base" touches it: status-0 exits in a row, each soon after its start
  // Only "run-base" touches these: the executable under watch (loaded from disk on the first start),
  // the executable started last and whether that agent had a successful check-in.
  std::optional<WatchState> watch;
  bool watchLoaded = false;
  std::string lastStarted;
  bool lastCheckedIn = false;

  sync::Mutex mu;
  bool isShutdown GUARDED_BY(mu) = false;
  std::shared_ptr<platform::Process> child GUARDED_BY(mu);  // the agent being waited for
  std::shared_ptr<sync::Signal> childDone GUARDED_BY(mu);   // raised once that agent has ended
};

}  // namespace corvantis::base
