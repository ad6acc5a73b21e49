/*
 * Keeps the agent's reported state in memory and puts it on disk from a background writer. Each
 * report takes mu_, edits agent_ or the modules_ map and calls changedHaveLock, which sets dirty_
 * (and urgent_ for a change of state) and nudges the one-slot wake_ channel. writerLoop, started
 * by StartWriter under writerGroup_, reads those flags. It writes synced at once when urgent, and
 * otherwise no sooner than minInterval after its last write. It makes a final synced write when
 * shutdown_ is raised. EndModulesLeftBehind reads an earlier agent's state file and kills the
 * process groups it records.
 */
#include "tessary/statebook/statebook.h"

#include <optional>
#include <utility>

#include "common/cio/cio.h"
#include "common/log/log.h"
#include "common/platform/process.h"
#include "common/safefunc/safefunc.h"
#include "common/sync/mutex.h"
#include "common/sync/select.h"

namespace corvantis::tessary::statebook {

namespace {

using Clock = std::chrono::steady_clock;

// Readable by the operator who asks for -status, as the registration file is not: nothing in it is secret.
constexpr unsigned kStateFilePerm = 0644;

// A state file is a few hundred bytes per module; a longer one is not one this agent wrote.
constexpr size_t kStateFileLimit = 8u << 20;

}  // namespace

// StopWriter comes first so that a running writer sees shutdown_, makes its final synced write and
// ends before the join returns and the members go away.
StateBook::~StateBook() {
  StopWriter();
  WaitWriter();
}

void StateBook::SetAgent(std::string version, int64_t pid, datetime::Time startedAt, std::string configFile) {
  sync::MutexLock lock(mu_);
  agent_.Version = std::move(version);
  agent_.Pid = pid;
  agent_.StartedAt = startedAt;
  agent_.ConfigFile = std::move(configFile);
  changedHaveLock(true);
}

void StateBook::RegistrationHeld(const std::string& agent, datetime::Time expiration, int64_t checkinIn,
                                 bool expired) {
  sync::MutexLock lock(mu_);
  status::CheckinState& r = agent_.Registration;
  // A registration reported again unchanged is not news: returning here keeps it from forcing an
  // urgent, synced write.
  if (r.Agent == agent && r.Expiration == expiration && r.CheckinIn == checkinIn && r.Expired == expired)
    return;
  r.Agent = agent;
  r.Expiration = expiration;
  r.CheckinIn = checkinIn;
  r.Expired = expired;
  changedHaveLock(true);
}

void StateBook::CheckinDone(const Status& outcome, int64_t consecutiveErrors, datetime::Time next) {
  const datetime::Time now = datetime::Time::Now();
  sync::MutexLock lock(mu_);
  status::CheckinState& r = agent_.Registration;
  r.LastCheckinAt = now;
  r.LastOutcome = outcome ? "ok" : outcome.error().text();
  // LastSuccessAt moves only on success, so after failed check-ins it still shows the last good
  // one.
  if (outcome) r.LastSuccessAt = now;
  r.ConsecutiveErrors = consecutiveErrors;
  r.NextCheckinAt = next;
  changedHaveLock(true);
}

status::ModuleState* StateBook::moduleHaveLock(const std::string& name) {
  auto it = modules_.find(name);
  return it == modules_.end() ? nullptr : &it->second;
}

void StateBook::ModuleAdded(const std::string& name) {
  sync::MutexLock lock(mu_);
  status::ModuleState m;
  m.Name = name;
  m.State = status::kStarting;
  // Assigning replaces an entry of the same name, so a module added again starts over with no
  // restarts, pid or last error.
  modules_[name] = std::move(m);
  changedHaveLock(true);
}

void StateBook::ModuleStarted(const std::string& name, const std::string& version, int64_t pid, int64_t group,
                              int64_t startTicks) {
  const datetime::Time now = datetime::Time::Now();
  sync::MutexLock lock(mu_);
  status::ModuleState* m = moduleHaveLock(name);
  // Reports for a name never added, or already removed, are dropped without marking anything.
  if (!m) return;
  m->Version = version;
  m->Pid = pid;
  m->Group = group;
  m->StartTicks = startTicks;
  m->StartedAt = now;
  // A restarted module stays kRestarting until its new process first speaks, which tells a restart
  // apart from a first start.
  if (m->State != status::kRestarting) m->State = status::kStarting;
  changedHaveLock(true);
}

void StateBook::ModuleMessage(const std::string& name) {
  const datetime::Time now = datetime::Time::Now();
  sync::MutexLock lock(mu_);
  status::ModuleState* m = moduleHaveLock(name);
  if (!m) return;
  m->LastMessageAt = now;
  const bool nowRunning = m->State == status::kStarting || m->State == status::kRestarting;
  if (nowRunning) m->State = status::kRunning;
  // Only the move to running is a change of state; a plain heartbeat is news, written at most once
  // per minInterval.
  changedHaveLock(nowRunning);
}

void StateBook::ModuleEnded(const std::string& name, const std::string& error) {
  sync::MutexLock lock(mu_);
  status::ModuleState* m = moduleHaveLock(name);
  if (!m) return;
  m->State = status::kRestarting;
  // Zeroed ids mean that EndModulesLeftBehind, which skips Pid <= 0, will not go after a process
  // that has already ended.
  m->Pid = m->Group = m->StartTicks = 0;
  ++m->Restarts;
  m->LastError = error;
  changedHaveLock(true);
}

void StateBook::ModuleFailed(const std::string& name, const std::string& error, bool processRuns) {
  sync::MutexLock lock(mu_);
  status::ModuleState* m = moduleHaveLock(name);
  if (!m) return;
  m->LastError = error;
  // While the process still runs, its state and ids are kept, so a later agent can still end it.
  if (!processRuns) {
    m->State = status::kFailedToStart;
    m->Pid = m->Group = m->StartTicks = 0;
  }
  changedHaveLock(true);
}

void StateBook::ModuleStopping(const std::string& name) {
  sync::MutexLock lock(mu_);
  status::ModuleState* m = moduleHaveLock(name);
  if (!m) return;
  m->State = status::kStopping;
  changedHaveLock(true);
}

void StateBook::ModuleStopped(const std::string& name) {
  sync::MutexLock lock(mu_);
  status::ModuleState* m = moduleHaveLock(name);
  if (!m) return;
  m->State = status::kStopped;
  m->Pid = m->Group = m->StartTicks = 0;
  changedHaveLock(true);
}

void StateBook::ModuleRemoved(const std::string& name) {
  sync::MutexLock lock(mu_);
  if (modules_.erase(name) == 0) return;
  changedHaveLock(true);
}

status::AgentState StateBook::Snapshot() const {
  sync::MutexLock lock(mu_);
  return snapshotHaveLock();
}

status::AgentState StateBook::snapshotHaveLock() const {
  status::AgentState s = agent_;
  for (const auto& [name, m] : modules_) s.Modules.push_back(m);
  return s;
}

void StateBook::changedHaveLock(bool stateChange) {
  // A writer that already knows of news waits for its due time; more news need not wake it.
  const bool wake = stateChange || !dirty_;
  dirty_ = true;
  urgent_ = urgent_ || stateChange;
  // TrySend on the one-slot channel drops the wake-up when one is already pending.
  if (wake) (void)wake_.TrySend(true);
}

// ---- the writer ----

void StateBook::StartWriter(WriterOptions options) {
  safefunc::RetryConfig retry = safefunc::DefaultRetryConfig();
  retry.ShutdownChannel = safefunc::Borrow(shutdown_);
  safefunc::GoWaitGroupRetry(writerGroup_, "stateWriter", retry,
                             [this, options = std::move(options)] { return writerLoop(options); });
}

void StateBook::StopWriter() { shutdown_.Raise(); }

void StateBook::WaitWriter() { writerGroup_.Wait(); }

Status StateBook::writerLoop(const WriterOptions& options) {
  // Empty until the first write, which makes the first news due at once.
  std::optional<Clock::time_point> lastWrite;
  bool failing = false;  // one warning per run of failed writes
  for (;;) {
    bool dirty, urgent;
    {
      sync::MutexLock lock(mu_);
      dirty = dirty_;
      urgent = urgent_;
    }
    const Clock::time_point now = Clock::now();
    const Clock::time_point due = lastWrite ? *lastWrite + options.minInterval : now;
    // Example with minInterval 15 s and a write at t=0: a heartbeat at t=3 waits until t=15 and is
    // written unsynced; a module stopping at t=5 is written at once and synced.
    if (urgent || (dirty && now >= due)) {
      const Status wrote = write(options, urgent ? cio::Durability::kSync : cio::Durability::kNone);
      if (!wrote && !failing) log::Warn().Println("Failed to write agent state", options.path, wrote.error());
      failing = !wrote;
      // lastWrite moves even after a failed write, so plain news is never retried sooner than
      // minInterval.
      lastWrite = Clock::now();
      // The flags are read again, since reports made during the write set them anew.
      continue;
    }
    std::optional<bool> woken;
    sync::Select select;
    select.Recv(wake_, woken);
    const int kShutdown = select.OnSignal(shutdown_);
    // With nothing unwritten there is no deadline, and the writer sleeps until it is woken or shut
    // down.
    if (dirty) select.Deadline(due);
    if (select.Wait() == kShutdown) {
      const Status wrote = write(options, cio::Durability::kSync);
      if (!wrote && !failing) log::Warn().Println("Failed to write agent state", options.path, wrote.error());
      // The final write is synced whatever the flags say.
      return {};
    }
  }
}

Status StateBook::write(const WriterOptions& options, cio::Durability durability) {
  status::AgentState state;
  {
    sync::MutexLock lock(mu_);
    state = snapshotHaveLock();
    // Clearing the flags under the same lock as the snapshot means a report after it sets them
    // again and gets its own write.
    dirty_ = urgent_ = false;
  }
  state.WrittenAt = datetime::Time::Now();
  return cio::StringWrite(status::EncodeAgentState(state), options.path, kStateFilePerm, durability);
}

int EndModulesLeftBehind(const std::string& path) {
  // Reading is capped at kStateFileLimit; a failed read ends nothing.
  auto text = cio::StringReadTruncated(path, kStateFileLimit);
  if (!text) return 0;  // no earlier agent, or none that got to record anything
  auto state = status::DecodeAgentState(*text);
  if (!state) {
    log::Debug().Println("Cannot read the previous agent state", path, state.error());
    return 0;
  }
  int killed = 0;
  for (const status::ModuleState& m : state->Modules) {
    // Modules with no recorded process, such as stopped, restarting or failed to start, are
    // skipped.
    if (m.Pid <= 0) continue;
    const std::vector<int> ids =
        platform::KillRecordedGroup({.Pid = static_cast<int>(m.Pid),
                                     .Group = static_cast<int>(m.Group),
                                     .StartTicks = static_cast<uint64_t>(m.StartTicks)});
    // An empty list means nothing matching the recorded pid and start time was found to kill.
    if (ids.empty()) continue;
    log::Warn().Println("Killed processes a previous agent left", m.Name, ids);
    killed += static_cast<int>(ids.size());
  }
  return killed;
}

}  // namespace corvantis::tessary::statebook
