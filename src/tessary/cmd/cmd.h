// MultiWaitCmd: a child process whose end may be awaited by several tasks at once.
//
// The module supervisor waits for a stopping module from two places: the exit watcher of a stop and the
// wait that clears the module's record. MultiWait lets both (and any later caller) get the same result
// while exactly one of them waits for the process.
//
// Ownership and threads: the supervisor creates one MultiWaitCmd per start of a module and shares it
// (std::shared_ptr) with the watcher tasks of its stop. Start is called once, by the task that created
// the command, before the command is handed to any other task. MultiWait, Kill, State and Pid may then
// be called from any task, concurrently; Kill never waits for MultiWait.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "common/errors/error.h"
#include "common/platform/process.h"
#include "common/sync/mutex.h"

namespace corvantis::tessary::cmd {

class MultiWaitCmd {
 public:
  explicit MultiWaitCmd(platform::ProcessOptions options) : options_(std::move(options)) {}
  MultiWaitCmd(const MultiWaitCmd&) = delete;
  MultiWaitCmd& operator=(const MultiWaitCmd&) = delete;

  const platform::ProcessOptions& Options() const { return options_; }

  // Launches the process (see platform::Process::Start). Call at most once.
  Status Start();

  // The first call waits for the process to end and keeps the result; every later or concurrent call
  // returns that result. An error when the process was never started ("not started"), could not be
  // waited for, or ended otherwise than with exit status 0 ("exit status 3", "signal: killed").
  Status MultiWait();

  // Without blocking: true once the process has ended and been waited for (it is reaped now when it has
  // ended and nobody has waited for it yet; the result is then kept for MultiWait). False while it runs,
  // while another task is inside MultiWait, and for a process that was never started.
  bool Ended();

  // True when the process ran in a group of its own and processes of that group were still running
  // when it was waited for (they have been killed); true for the first caller only, so the fact is
  // reported once however many tasks waited.
  bool TakeKilledLeftovers();

  // Kills the process (SIGKILL). Fails when it was never started or has already been reaped.
  Status Kill();

  // How the process ended, for log lines after MultiWait has returned: its exit state, or
  // "<not started>" for a process that was never launched. (While another task is inside MultiWait
  // this waits for it.)
  std::string StateString() const;

  // The process id; 0 when the process was never launched.
  int Pid() const;

  // The launched process, to wait for its end together with other things (platform::WaitReady); null
  // when it was never launched. Lives as long as this command.
  platform::Process* Handle() const { return process_.get(); }

 private:
  // Records how the process ended (the result of its wait).
  void keepHaveLock(const std::expected<platform::ExitState, Error>& exit) REQUIRES(waitMutex);

  const platform::ProcessOptions options_;
  // Set once by Start, before other tasks can see this command; read-only afterwards.
  std::unique_ptr<platform::Process> process_;

  mutable sync::Mutex waitMutex;  // held by the one waiter for the whole wait
  bool waited GUARDED_BY(waitMutex) = false;
  Status result GUARDED_BY(waitMutex);  // set once waited
  std::optional<platform::ExitState> state GUARDED_BY(waitMutex);
  std::atomic<bool> leftoversTaken{false};
};

}  // namespace corvantis::tessary::cmd
