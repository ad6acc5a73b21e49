// StateBook: what the running agent tells an operator's -status, kept in "agent-state.json" in the data
// directory.
//
// The application creates one book and hands it to the registrar and the Overlord (which hands it to
// every Module); they report into it as things happen: a check-in and its outcome, the registration held,
// a module added, started, heard from, ended unexpectedly, failed, stopping or removed. The book keeps
// the current AgentState and a writer task, "stateWriter", puts it on disk with cio::StringWrite
// (through a temporary file): at once after a change of state (a module's state or restart count, a
// check-in, the registration, a module added or removed), flushed to stable storage, and for news that
// changes often (the time a module last spoke) at most once per WriterOptions::minInterval (15 s), not
// flushed: with every module's heartbeat it comes several times a second, and a crash that loses the
// latest of it loses nothing an operator needs. News alone wakes the writer only when it is the first
// since the last write. The last write happens, flushed, when the writer is
// stopped.
//
// Nothing secret is recorded: of the registration only the agent identifier, the expiry and the
// check-in interval; never the token or the API key.
//
//   auto book = std::make_shared<StateBook>();
//   book->SetAgent(version, pid, startedAt, configFile);
//   book->StartWriter({.path = dataDir + "/agent-state.json"});
//   ... book->ModuleStarted("cpu", "1.0", pid, pgid, startTicks) ...   // from any task
//   book->StopWriter(); book->WaitWriter();         // the final write
//
// Locks: the book's mutex is taken alone and never held while calling out, so any task may report while
// holding its own locks (a Module reports under its command mutex).
// Thread safety: every operation may be called from any task; StartWriter once, StopWriter before
// WaitWriter. A book whose writer never started only records (tests, the connection check).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>

#include "common/cio/cio.h"
#include "common/datetime/datetime.h"
#include "common/errors/error.h"
#include "common/status/state.h"
#include "common/sync/chan.h"
#include "common/sync/mutex.h"
#include "common/sync/signal.h"
#include "common/sync/waitgroup.h"

namespace corvantis::tessary::statebook {

struct WriterOptions {
  // The file written: the data directory joined with status::kAgentStateFile.
  std::string path;
  // The shortest time between two writes of news that is not a change of state.
  std::chrono::nanoseconds minInterval = std::chrono::seconds(15);
};

class StateBook {
 public:
  StateBook() = default;
  ~StateBook();
  StateBook(const StateBook&) = delete;
  StateBook& operator=(const StateBook&) = delete;

  // The agent's own facts.
  void SetAgent(std::string version, int64_t pid, datetime::Time startedAt, std::string configFile)
      EXCLUDES(mu_);

  // The registration held now: its agent identifier, expiry, check-in interval in seconds, and whether
  // it has expired.
  void RegistrationHeld(const std::string& agent, datetime::Time expiration, int64_t checkinIn,
                        bool expired = false) EXCLUDES(mu_);
  // A check-in has ended with `outcome`; `consecutiveErrors` failures in a row so far; the next one is
  // due at `next`.
  void CheckinDone(const Status& outcome, int64_t consecutiveErrors, datetime::Time next) EXCLUDES(mu_);

  // A module is supervised from now on: starting, no process yet.
  void ModuleAdded(const std::string& name) EXCLUDES(mu_);
  // A process of `version` has started: starting (restarting while a restart has not yet spoken). It
  // leads the process group `group` and started at `startTicks` (clock ticks since boot): a later agent
  // ends what is left of it by these three, after this agent has died without stopping it.
  void ModuleStarted(const std::string& name, const std::string& version, int64_t pid, int64_t group,
                     int64_t startTicks) EXCLUDES(mu_);
  // The module's process has sent a message: running, once it was starting or restarting.
  void ModuleMessage(const std::string& name) EXCLUDES(mu_);
  // The module's process died or fell silent without being asked to stop; a restart follows.
  void ModuleEnded(const std::string& name, const std::string& error) EXCLUDES(mu_);
  // Preparing or starting the module failed with `error`; when no process of it runs, it failed to start.
  void ModuleFailed(const std::string& name, const std::string& error, bool processRuns) EXCLUDES(mu_);
  void ModuleStopping(const std::string& name) EXCLUDES(mu_);
  // The module's process and tasks have ended after a stop.
  void ModuleStopped(const std::string& name) EXCLUDES(mu_);
  // The module is no longer supervised (disabled or dropped by the service).
  void ModuleRemoved(const std::string& name) EXCLUDES(mu_);

  // The state now, modules by name; WrittenAt is left zero.
  status::AgentState Snapshot() const EXCLUDES(mu_);

  // Starts "stateWriter". Call once.
  void StartWriter(WriterOptions options);
  // Asks the writer for its final write and end. Returns at once.
  void StopWriter();
  // Waits until the writer has made its final write and ended.
  void WaitWriter();

 private:
  // Records a change (a change of state when `stateChange`) and wakes the writer.
  void changedHaveLock(bool stateChange) REQUIRES(mu_);
  status::ModuleState* moduleHaveLock(const std::string& name) REQUIRES(mu_);
  Status writerLoop(const WriterOptions& options);
  // Writes the state now.
  Status write(const WriterOptions& options, cio::Durability durability);
  status::AgentState snapshotHaveLock() const REQUIRES(mu_);

  mutable sync::Mutex mu_;
  status::AgentState agent_ GUARDED_BY(mu_);  // its Modules stay empty
  std::map<std::string, status::ModuleState> modules_ GUARDED_BY(mu_);
  bool dirty_ GUARDED_BY(mu_) = false;   // news not yet written
  bool urgent_ GUARDED_BY(mu_) = false;  // a change of state not yet written

  sync::Chan<bool> wake_{1};  // one pending wake-up of the writer is enough
  sync::Signal shutdown_;
  sync::WaitGroup writerGroup_;
};

// Ends what a previous agent's modules left running, as its state file at `path` records them: for each
// module with a process, that process and its process group, matched by pid and start time so that a
// reused pid is never hit (platform::KillRecordedGroup). For an agent that starts where another died
// without stopping its modules; call it before this agent writes its own state file. Each module with
// killed processes gives one Warn line "Killed processes a previous agent left" with the module's name
// and the ids. A missing or unreadable file ends nothing. Returns how many processes were killed.
int EndModulesLeftBehind(const std::string& path);

}  // namespace corvantis::tessary::statebook
