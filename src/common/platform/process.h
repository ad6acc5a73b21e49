// Processes and threads: start a child executable with its standard streams, wait for its end, kill it;
// this program's own executable and parent; the calling thread's name and stack.
//
// Start prepares everything before the child exists and launches it with posix_spawn, so nothing but
// the system's own spawn code runs between the fork and the exec, and a failed exec (a missing or
// non-executable file) is reported to the caller as Start's error rather than as a child that dies.
// The child gets:
//   - argv: the executable's path, then `Args`;
//   - the environment of this process as it stands at the call;
//   - standard input and output: the descriptors given in the options (by default this process's own);
//     standard error: this process's standard error;
//   - no other descriptor of this process (every descriptor this layer creates is close-on-exec);
//   - the default disposition of every signal (a SIGPIPE ignored by this process is not ignored in the
//     child) and an empty signal mask, whatever the starting thread had blocked. The one exception is
//     the pair of real-time signals the C library reserves for its threads (32 and 33): its spawn code
//     leaves them ignored, and a program linked with the C library installs its own handlers for them
//     at start.
// The caller keeps its own copies of the descriptors it handed over and closes them after Start (a
// reader sees end-of-file only once every copy of the write end is closed).
//
// A child started with OwnGroup leads a process group of its own (its id is the child's). Whatever is
// left of that group once the child has ended (processes it started and did not take with it) is
// killed before the child is reaped, so nothing it started outlives it or keeps its output open. While
// the ended child is not yet reaped its id stays taken, also as a group id, so the kill reaches only
// that group.
//
// Reaping: every child started here is reaped exactly once, by Wait or, for a child that was never
// waited for, by the destructor, which kills it first. Until it is reaped its process id cannot be
// reused, so Kill never reaches an unrelated process.
//
// Thread safety: Wait and Kill may be called from any task, concurrently: one waiter reaps the child,
// every other waiter (now or later) gets the same result. The Process must outlive those calls; the
// destructor must not run while another task is inside Wait or Kill.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/platform/descriptors.h"
#include "common/sync/mutex.h"

namespace corvantis::platform {

struct ProcessOptions {
  std::string Path{};               // the executable
  std::vector<std::string> Args{};  // the arguments after the program name
  int Stdin = kStdinFd;             // becomes the child's standard input
  int Stdout = kStdoutFd;           // becomes the child's standard output
  bool OwnGroup = false;            // the child leads a new process group, killed when it ends (above)
};

// How a child ended.
struct ExitState {
  int Code = -1;   // the exit status; -1 when a signal ended it
  int Signal = 0;  // the signal that ended it; 0 when it exited

  bool Success() const { return Code == 0; }
  // "exit status 3" or "signal: killed".
  std::string String() const;
};

class Process {
 public:
  // Launches the child (see above). The error names the executable and the reason, e.g.
  // "start /opt/x/module: no such file or directory".
  static std::expected<std::unique_ptr<Process>, Error> Start(const ProcessOptions& options);

  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  int Pid() const { return pid_; }

  // Blocks until the child has ended and reaps it; later and concurrent calls return the same result.
  // An error only when the child could not be waited for.
  std::expected<ExitState, Error> Wait();

  // Without blocking: the result of Wait when the child has ended (it is reaped now if nobody had done
  // so), nothing while it runs or while another task is inside Wait (that task reaps it).
  std::optional<std::expected<ExitState, Error>> TryWait();

  // True when the child's group still had processes when the child was reaped, and they were killed.
  bool KilledLeftovers() const;

  // Sends the child SIGKILL. Fails with "process already finished" once the child has been reaped.
  Status Kill();

  // Sends the child SIGTERM, its request to stop. Fails like Kill.
  Status Terminate();

 private:
  friend class WaitAccess;  // WaitReady waits for the end
#if defined(_WIN32)
  // The process handle and, with OwnGroup, the Job object that stands for its process group: created
  // with kill-on-close, so what the child started dies with the job, and with this process at the latest.
  Process(int pid, bool ownGroup, void* handle, void* job)
      : pid_(pid), ownGroup_(ownGroup), handle_(handle), job_(job) {}
#else
  Process(int pid, bool ownGroup) : pid_(pid), ownGroup_(ownGroup) {}
#endif
  Status sendSignal(int sig);
  // Reaps the ended child (killing what is left of its group first) and records the result.
  void reapHaveLock() REQUIRES(mu_);

  const int pid_;
  const bool ownGroup_;
#if defined(_WIN32)
  void* const handle_;
  void* const job_;
  void* terminateEvent_ GUARDED_BY(mu_) = nullptr;  // the child's terminate event, once Terminate set it
#endif
  mutable sync::Mutex mu_;
  bool killedLeftovers_ GUARDED_BY(mu_) = false;
  std::condition_variable cv_;
  bool waiting_ GUARDED_BY(mu_) = false;  // one task is blocked in waitid for the child
  std::optional<std::expected<ExitState, Error>> result_ GUARDED_BY(mu_);  // set once the child is reaped
  // Readable once the child has ended (a pidfd), opened right after the start, before anyone can reap
  // it; -1 when the system has none, and WaitReady then looks at the child every few milliseconds.
  int endFd_ = -1;
};

// This process's id.
int CurrentPid();

// Whether a process with id `pid` exists now (also one of another user, which this process may not
// signal). A process id is reused after its process has been reaped, so a true answer about a process
// that ended long ago may name another one.
bool ProcessExists(int pid);

// Sends process `pid` the terminate request, as Process::Terminate does its child: SIGTERM on POSIX; on
// Windows the process's terminate event when it has one (it routes its shutdown signals), otherwise
// Ctrl+Break to its console process group. For a process that is not this one's unreaped child a reused
// id may name another process: for tests and tools that know what runs.
Status SendTerminate(int pid);

// The path of this program's own executable file, symbolic links resolved.
std::expected<std::string, Error> ExecutablePath();

#if defined(_WIN32)
// The command line a Windows child gets for `program` and `args`: each quoted as the C library of the
// child splits it back (when it holds a space, a tab or a quote, or is empty; backslashes doubled before
// a quote). For the few callers that start a process with the system's call themselves.
std::string CommandLineOf(const std::string& program, const std::vector<std::string>& args);
#endif

// Asks the system to send this process the terminate signal when the thread that started it ends
// (for a program started from a task that waits for it: when its parent program dies), provided that
// parent is `parent`. Call it first thing in main, before any task exists. When this process's parent
// is no longer `parent` (it died already, and this process was handed on), the terminate signal is
// raised at once instead; so it is when the parent dies in the moment between the look and the
// request. The request is not inherited by this process's own children.
void TerminateWhenParentDies(int parent);

// What the system tells of a process now (/proc/PID/stat): its parent, its process group and its start
// time in clock ticks since boot (field 22). The id and the start time together name one process for
// good: a reused id belongs to a process with a later start time.
struct ProcessFacts {
  int Pid = 0;
  int Parent = 0;
  int Group = 0;
  uint64_t StartTicks = 0;
  bool Ended = false;  // a zombie: ended, not yet reaped by its parent
};

// The facts of process `pid`, or nothing when it does not exist (or has just been reaped).
std::optional<ProcessFacts> ReadProcessFacts(int pid);

// A process recorded while it ran: its id, the group it led or belonged to, and its start time.
struct ProcessRecord {
  int Pid = 0;
  int Group = 0;
  uint64_t StartTicks = 0;
};

// Kills (SIGKILL) what is left of a recorded process and of its process group, and nothing else: the
// process itself only when a process with its id and start time still runs; the members of its group
// when that process still leads or belongs to it, or, with the recorded process gone, the members that
// started no earlier than it and only while no process of the group's id exists (a group id is never
// handed out again while a process of that id or group lives). Never this process or its group.
// Returns the ids killed.
std::vector<int> KillRecordedGroup(const ProcessRecord& record);

// Makes this process the reaper of every process below it whose parent dies: such orphans are handed
// to it rather than to the system's first process. Call it before starting the children.
Status BecomeChildSubreaper();

// For a child subreaper: waits until its child `pid` has ended, without reaping it (its Process does
// that), and meanwhile reaps every other child that ends (orphans handed to this process). Call it from
// one task only, and only in a process whose other children are all adopted orphans.
void WaitReapingOrphans(int pid);

// For a child subreaper, once the child it ran has been reaped: kills (SIGKILL) every process it was
// handed, with the process group each leads or belongs to (never this process's own group), and reaps
// them, again until none is left (each death may hand over more). Returns how many were killed.
int KillAdoptedProcesses();

// Raises this process's soft limit of open descriptors to its hard limit. Returns the soft limit before
// and after (equal when it already was at the hard limit, or could not be raised).
struct DescriptorLimit {
  uint64_t Before = 0;
  uint64_t After = 0;
  uint64_t Hard = 0;
};
DescriptorLimit RaiseDescriptorLimit();

// Names the calling thread after its task: the first 15 characters of `name` (the kernel's limit), so
// `top -H` and a debugger show which task is which.
void SetCurrentThreadName(std::string_view name);
// The calling thread's name as SetCurrentThreadName left it; "" when it has none.
std::string CurrentThreadName();
// The names of this process's threads now, in no particular order ("" for a thread without one).
std::vector<std::string> ThreadNames();

// The calling task's stack as text, for diagnostic log lines: one frame per line, innermost first, as the
// system's symbol tables name them. Diagnostic only: its form is not stable.
std::string StackTrace();

// True once TerminateWhenParentDies has armed the request: this process stops when its parent dies.
bool WatchingParent();

// Caps the memory pools the allocator keeps for threads that allocate at once: `pools` at most, shared
// by every thread past that number. The allocator would otherwise give each such thread a pool of its
// own (up to eight per core), each holding its freed memory for reuse: with two tasks per module, most
// of an idle agent's heap. Call it first thing in main, before any task exists. Both programs keep
// kAllocatorPools: the agent's tasks spend most of their time waiting, so two pools keep contention
// low while a busy agent (fifty modules) keeps its heap about 1.5 MiB smaller.
inline constexpr int kAllocatorPools = 2;
void LimitAllocatorPools(int pools = kAllocatorPools);

// Hands the allocator's free memory back to the system: whole free pages in every pool, not only at a
// pool's end. For after a burst of work (a check-in, starting a module process) that allocated and freed
// more than the idle agent holds; it costs a walk over the pools, so not for every small step. Does
// nothing under a sanitizer, whose allocator replaces the C library's.
void ReleaseFreeMemory();

}  // namespace corvantis::platform
