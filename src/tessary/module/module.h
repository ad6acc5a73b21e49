// Module: the supervisor of one monitoring module for as long as the intake service lists it as enabled.
//
// It brings the module's version up to date when a registration names a new archive (download, check,
// unpack and place through the owner's store, then a restart), runs the module's executable as a child
// process connected by two pipes, passes it the registration, the configuration and its settings,
// exchanges heartbeats with it, restarts it when it dies or falls silent, and stops it on request.
//
//   auto m = Module::NewModule(owner, "cpu");   // owner: the store, the flags, the live configuration
//   m->Start();                                 // the event loop "cpu-EventLoop"
//   m->SetInfo(registration, info);             // every registration that lists the module enabled
//   m->SetConfig();                             // every configuration change
//   m->Stop(); m->Wait();                       // when the module is disabled or the agent stops
//
// The child's life:
//   - a start sends the initial message (registration data, configuration, settings) before anything
//     else; then the event loop sends a heartbeat every HeartbeatFrequency, and any message from the
//     child counts as a sign of life;
//   - a child that dies (its output ends, or a tick finds it ended) is started again after a back-off of
//     RestartBase, doubling up to RestartMax while its runs stay short; only a run in which the child
//     was still talking StablePeriod after its start resets the back-off (RestartPolicy), and from the
//     third quick restart in a row each one is a warning;
//   - a child that says nothing for HeartbeatKillTime, once StartGrace has passed since its start, is
//     restarted. Silence is measured against the event loop's own activity: a tick that comes more than
//     LateTick after it was due (the agent was paused, or starved) starts the silence clock again;
//   - a stop closes the child's input (its request to stop) and kills it when it has not ended after
//     ForceKillTime.
// Once Stop has been called no child is started any more, by any task: a stopped module stays stopped.
//
// Tasks: one, the event loop "<name>-EventLoop", for the module's whole life. It waits on the child's
// output, its own timers (the heartbeat tick, a delayed start, a stop's kill deadline) and a wake-up
// together (platform::WaitReady), reads the child's messages itself, and sends a configuration change
// to the child. An update that needs a new version runs in a task "Download-module-<name>" while it
// lasts. Stop starts no task: the event loop waits for the stopped child, kills it at ForceKillTime
// and reaps it. A background send may start the pipes' one writer task while the child does not read.
//
// Locks, in this order: the owner's own locks, then the update mutex (SetInfo and the update task),
// then the command mutex (the child, its pipes and its times; held through a whole restart), then the
// output mutex (which pipes the event loop reads and which child runs; taken alone by the event loop
// and SetConfig, under the command mutex by a start or a wait), and last the child handle's own wait
// mutex (inside MultiWaitCmd).
//
// Time: every duration and deadline is measured on the clock of the timings (the system's by default),
// so a test can move it instead of waiting.
//
// Thread safety: every public operation may be called from any task. Start once; Stop before Wait;
// nothing after Wait. Wait returns once the child has been waited for and every task of this module
// (event loop, update task) has ended; nothing touches the Module after that.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/errors/error.h"
#include "common/ipc/message.h"
#include "common/ipc/pipes.h"
#include "common/platform/clock.h"
#include "common/platform/wait.h"
#include "common/safefunc/safefunc.h"
#include "common/sync/mutex.h"
#include "common/sync/signal.h"
#include "common/sync/waitgroup.h"
#include "tessary/cmd/cmd.h"
#include "tessary/location/location.h"
#include "tessary/module/owner.h"
#include "tessary/module/restart_policy.h"
#include "tessary/registrar/registration.h"

namespace corvantis::tessary::module {

using tessary::location::ModuleLocation;
using tessary::registrar::ModuleInfo;
using tessary::registrar::Registration;

// The supervisor's durations. The defaults are the agent's; tests pass milliseconds.
struct ModuleTimings {
  std::chrono::nanoseconds HeartbeatFrequency = std::chrono::seconds(5);
  std::chrono::nanoseconds HeartbeatKillTime = std::chrono::seconds(30);
  std::chrono::nanoseconds StartGrace = std::chrono::seconds(60);
  std::chrono::nanoseconds ForceKillTime = std::chrono::seconds(30);
  std::chrono::nanoseconds RestartBase = std::chrono::milliseconds(100);
  double RestartSplay = 0.25;
  std::chrono::nanoseconds RestartMax = std::chrono::seconds(30);
  // A run in which the child was still talking this long after its start resets the restart back-off.
  std::chrono::nanoseconds StablePeriod = std::chrono::seconds(10);
  // A heartbeat tick this much later than due means the loop itself stood still (twice the agent's
  // HeartbeatFrequency): the silence clock starts again rather than the child being restarted.
  std::chrono::nanoseconds LateTick = std::chrono::seconds(10);
  // Retry policies of the event loop and of the update task (their shutdown signal is the module's).
  safefunc::RetryConfig EventLoopRetry = EventLoopRetryConfig();
  safefunc::RetryConfig UpdateRetry = UpdateRetryConfig();
  // Retry policies of the pipes' tasks (only the sender's is used: the event loop reads itself).
  ipc::PipesOptions Pipes{};
  // Where the supervisor reads the time and measures its deadlines, and its tasks' retry policies wait;
  // null: platform::RealClock() and the policies' own clocks.
  std::shared_ptr<platform::Clock> Clock{};

  // No limit on tries, base 100 ms, at most 5 s, reset after 300 s, splay 0.25.
  static safefunc::RetryConfig EventLoopRetryConfig();
  // At most 10 tries, base 1 s, at most 60 s, reset after 300 s, splay 0.25.
  static safefunc::RetryConfig UpdateRetryConfig();
};

// One module entry of a registration, as the supervisor applies it.
struct ModuleUpdate {
  ModuleLocation Location;
  std::shared_ptr<const tessary::registrar::Registration> Registration;
  nlohmann::ordered_json Settings;

  // What the module is told of the registration: its token, agent, system identifier and expiry.
  ipc::RegistrationData RegistrationData() const;
};

class Module : public std::enable_shared_from_this<Module> {
 public:
  static std::shared_ptr<Module> NewModule(Owner& owner, std::string name, ModuleTimings timings = {});

  ~Module();
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;

  // Starts the event loop "<name>-EventLoop". Call once, right after creation.
  void Start();

  // A module entry from a new registration. An entry without location or settings changes nothing.
  // The same version and hash as the last applied update: the child gets the fresh registration data
  // and settings, nothing restarts. Otherwise a task "Download-module-<name>" prepares the new version
  // and restarts the child with it; a newer SetInfo supersedes an update that has not yet gone through.
  // When the prepared version's program cannot be started, the event loop tries the start again after
  // the restart back-off, as after a death.
  void SetInfo(std::shared_ptr<const Registration> registration, const std::optional<ModuleInfo>& info);

  // The configuration has changed: tells the child (dropped when no child runs; the next start carries
  // the configuration then in force). Returns at once: the event loop sends it.
  void SetConfig();

  // Stops the child (closes its input) and the event loop, and calls off a download in progress; no
  // child is started after this. Returns at once.
  void Stop();
  // Waits until the child has ended (killed ForceKillTime after the stop at the latest) and every task
  // of this module has finished.
  void Wait();

  const std::string Name;

  // For status reporting and tests: the process id of the current child (0 when none runs), and the
  // version of the last update applied completely ("" before the first).
  int ChildPid() const;
  std::string CurrentVersion() const;

 private:
  using Time = std::chrono::steady_clock::time_point;
  using PipesPtr = std::shared_ptr<ipc::Pipes>;

  Module(Owner& owner, std::string name, ModuleTimings timings);

  // One try of the update task for `update`, stamped `yield`.
  Status updateStep(const ModuleUpdate& update, uint64_t yield) EXCLUDES(updateMutex, commandMutex);
  // Reports a failed preparation step to the state book and returns it.
  Status reportFailure(Status step) EXCLUDES(commandMutex);

  void send(ipc::ProtocolMessage message) EXCLUDES(commandMutex);
  void sendHaveLock(ipc::ProtocolMessage message) REQUIRES(commandMutex);
  Status restartCommandHaveLock(const ModuleUpdate& update) REQUIRES(commandMutex);
  Status startCommandHaveLock(const std::optional<ModuleUpdate>& update) REQUIRES(commandMutex);
  // Closes the child's input, its request to stop; it is killed when it has not ended ForceKillTime later.
  Status stopCommandHaveLock() REQUIRES(commandMutex);
  // Waits for the child (killing it at its stop's deadline) and clears it.
  Status waitCommandHaveLock() REQUIRES(commandMutex);
  // Waits until `child` has ended or, with `output` (its pipes, still read), its output has been read
  // to the end and it has ended; kills it at `deadline`. Logs how the stop went.
  void awaitEnd(cmd::MultiWaitCmd& child, const PipesPtr& output, Time deadline);

  // The event loop's body and its steps.
  Status eventLoop();
  // Reads what the child wrote; false when its output has ended.
  bool readStep(ipc::Pipes& output) EXCLUDES(commandMutex);
  void heartbeatStep() EXCLUDES(commandMutex);
  // Sends the configuration in force to the child that ran when SetConfig was called, if it still runs.
  void configStep(uint64_t child) EXCLUDES(commandMutex);
  // The output of `closed` has ended. False when the loop is to end (the module has been stopped).
  bool closedOutputStep(const PipesPtr& closed, RestartPolicy& restarts, std::optional<Time>& startTimer)
      EXCLUDES(commandMutex);
  // True once after an update's start failed with no child left: the loop is to try the start again
  // after the restart back-off.
  bool takeStartWanted() EXCLUDES(commandMutex);
  // The loop stood still for `late` beyond a tick: the silence clock starts again.
  void lateTickStep(std::chrono::nanoseconds late) EXCLUDES(commandMutex);
  // After Stop: the child ends (or is killed at its deadline) and is reaped; `reading` is the output the
  // loop was reading, still drained meanwhile.
  void stoppedStep(const PipesPtr& reading) EXCLUDES(commandMutex);
  // The delay before the next start, with the warning a run of quick restarts deserves.
  std::chrono::nanoseconds restartDelay(const RestartDecision& next);
  // Waits for the next thing the event loop acts on: output of `reading`, a wake-up, or `deadline`.
  std::expected<platform::Readiness, Error> waitNext(const PipesPtr& reading, Time deadline);
  void wakeEventLoop();

  PipesPtr currentOutput() const EXCLUDES(outputMutex);
  // The pipes of the child now running, and its start count (nothing and 0 when none runs).
  void setOutputHaveLock(PipesPtr pipes, uint64_t child) REQUIRES(commandMutex) EXCLUDES(outputMutex);

  Owner& owner_;
  const ModuleTimings timings_;
  platform::Clock& clock_;  // timings_.Clock or the real one: lives as long as this Module

  sync::Mutex updateMutex ACQUIRED_BEFORE(commandMutex);
  // Stamp of the latest accepted SetInfo (a count, so two calls in the same instant still differ).
  uint64_t updateYield GUARDED_BY(updateMutex) = 0;

  mutable sync::Mutex commandMutex ACQUIRED_AFTER(updateMutex);
  // Written under updateMutex and commandMutex together.
  std::optional<ModuleUpdate> lastUpdate GUARDED_BY(commandMutex);
  std::shared_ptr<cmd::MultiWaitCmd> command GUARDED_BY(commandMutex);
  PipesPtr pipes GUARDED_BY(commandMutex);
  // Counts the starts: names the child a SetConfig was meant for. 0 before the first.
  uint64_t commandStarts GUARDED_BY(commandMutex) = 0;
  // When the current child's input was closed, its request to stop: it is killed ForceKillTime later.
  std::optional<Time> stopAskedAt GUARDED_BY(commandMutex);
  Time lastHeartbeatSent GUARDED_BY(commandMutex){};
  std::optional<Time> lastHeartbeatRecv GUARDED_BY(commandMutex);  // absent until a message
  // When the event loop last found itself late: silence is not counted from before it; absent until then.
  std::optional<Time> silenceClockFrom GUARDED_BY(commandMutex);
  Time commandLastStart GUARDED_BY(commandMutex){};
  bool stopped GUARDED_BY(commandMutex) = false;  // Stop has been called
  // When a tick first found the current child ended with its output still open.
  std::optional<Time> endNoticed GUARDED_BY(commandMutex);
  // An update's start failed and left no child: the event loop starts it after its back-off.
  bool startWanted GUARDED_BY(commandMutex) = false;
  // A start has failed on the descriptor limit and said so at Error since the last start that went
  // through.
  bool descriptorLimitLogged GUARDED_BY(commandMutex) = false;

  // The pipes of the current child, whose output the event loop reads. Replaced under commandMutex
  // (and this mutex); the event loop looks at it under this mutex alone, so a start or a wait by another
  // task never waits for the loop, nor the loop for a restart, to learn which child to listen to.
  mutable sync::Mutex outputMutex ACQUIRED_AFTER(commandMutex);
  PipesPtr output GUARDED_BY(outputMutex);
  // The start count of the child now running, or 0 while none runs: what SetConfig addresses.
  uint64_t runningChild GUARDED_BY(outputMutex) = 0;

  // Wakes the event loop: a child started by another task, a configuration change, the stop. Null when
  // the system had no descriptor left for it (the loop then looks now and then instead), and after Wait,
  // which releases it with the module's last descriptor.
  std::unique_ptr<platform::Wakeup> wake_;
  // The start count of the child a SetConfig was meant for (0: none pending); taken by the event loop.
  std::atomic<uint64_t> configFor{0};

  sync::Signal shutdownChannel;
  sync::WaitGroup shutdownGroup;  // the event loop
  sync::WaitGroup updateGroup;    // update tasks
};

}  // namespace corvantis::tessary::module
