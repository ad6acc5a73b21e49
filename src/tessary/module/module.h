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
// Locks, in this order: the update mutex (SetInfo and the update task), then the command mutex (the
// child, its pipes and its times; held through a whole restart), then the read-channel mutex (taken
// alone by the event loop). The owner's own locks come before all of them.
//
// Thread safety: every public operation may be called from any task. Start once; Stop before Wait;
// nothing after Wait. Wait returns once the child has been waited for and every task of this module
// (event loop, update task, the watchers of a stop) has ended; nothing touches the Module after that.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/bootstrap/flags.h"
#include "common/conf/config.h"
#include "common/errors/error.h"
#include "common/ipc/message.h"
#include "common/ipc/pipes.h"
#include "common/safefunc/safefunc.h"
#include "common/sync/chan.h"
#include "common/sync/signal.h"
#include "common/sync/waitgroup.h"
#include "tessary/cmd/cmd.h"
#include "tessary/module/restart_policy.h"
#include "tessary/overlord/store.h"
#include "tessary/registrar/registration.h"
#include "tessary/statebook/statebook.h"

namespace corvantis::tessary::module {

using tessary::registrar::ModuleInfo;
using tessary::registrar::ModuleLocation;
using tessary::registrar::Registration;

// What a Module needs from the Overlord that owns it. The owner outlives every Module it creates (it
// calls Wait before letting one go), and each call is safe from any task.
class Owner {
 public:
  virtual ~Owner() = default;
  // The module store: paths and the download, unpack, place and clean-up steps.
  virtual overlord::Store& ModuleStore() = 0;
  // The start-up flags; their ToModuleArgs are the arguments of every module.
  virtual const bootstrap::BaseFlags& Flags() const = 0;
  // The configuration in force now.
  virtual std::shared_ptr<const conf::Config> CurrentConfig() const = 0;
  // Where the module reports its states for the operator's -status.
  virtual statebook::StateBook& StatusBook() = 0;
};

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
  // Retry policies of the pipes' reader and sender tasks.
  ipc::PipesOptions Pipes{};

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
  // the configuration then in force).
  void SetConfig();

  // Stops the child and the event loop, and calls off a download in progress; no child is started after
  // this. Returns at once.
  void Stop();
  // Waits until the child has ended and every task of this module has finished.
  void Wait();

  const std::string Name;

  // For status reporting and tests: the process id of the current child (0 when none runs), and the
  // version of the last update applied completely ("" before the first).
  int ChildPid() const;
  std::string CurrentVersion() const;

 private:
  using Clock = std::chrono::steady_clock;
  using ReadChannel = std::shared_ptr<sync::Chan<ipc::ProtocolMessage>>;

  Module(Owner& owner, std::string name, ModuleTimings timings);

  // One try of the update task for `update`, stamped `yield`.
  Status updateStep(const ModuleUpdate& update, uint64_t yield);
  // Reports a failed preparation step to the state book and returns it.
  Status reportFailure(Status step);

  void send(ipc::ProtocolMessage message);
  void sendHaveLock(ipc::ProtocolMessage message);
  Status restartCommandHaveLock(const ModuleUpdate& update);
  Status startCommandHaveLock(const std::optional<ModuleUpdate>& update);
  Status stopCommand();
  Status stopCommandHaveLock();
  Status waitCommand();
  Status waitCommandHaveLock();

  // The event loop's body and its steps.
  Status eventLoop();
  void heartbeatStep();
  // False when the loop is to end (the module has been stopped).
  bool closedChannelStep(const ReadChannel& closed, RestartPolicy& restarts,
                         std::optional<Clock::time_point>& startTimer);
  // True once after an update's start failed with no child left: the loop is to try the start again
  // after the restart back-off.
  bool takeStartWanted();
  // The loop stood still for `late` beyond a tick: the silence clock starts again.
  void lateTickStep(std::chrono::nanoseconds late);
  // The delay before the next start, with the warning a run of quick restarts deserves.
  std::chrono::nanoseconds restartDelay(const RestartDecision& next);

  ReadChannel currentReadChannel() const;
  void setReadChannelHaveLock(ReadChannel channel);

  Owner& owner_;
  const ModuleTimings timings_;

  std::mutex updateMutex;
  // Stamp of the latest accepted SetInfo (a count, so two calls in the same instant still differ).
  uint64_t updateYield = 0;  // guarded by updateMutex

  mutable std::mutex commandMutex;
  // Written under updateMutex and commandMutex together; read under either.
  std::optional<ModuleUpdate> lastUpdate;
  std::shared_ptr<cmd::MultiWaitCmd> command;          // guarded by commandMutex
  std::shared_ptr<ipc::Pipes> pipes;                   // guarded by commandMutex
  Clock::time_point lastHeartbeatSent{};               // guarded by commandMutex
  std::optional<Clock::time_point> lastHeartbeatRecv;  // guarded by commandMutex; absent until a message
  // When the event loop last found itself late: silence is not counted from before it. Guarded by
  // commandMutex; absent until then.
  std::optional<Clock::time_point> silenceClockFrom;
  Clock::time_point commandLastStart{};  // guarded by commandMutex
  bool stopped = false;                  // guarded by commandMutex: Stop has been called
  // When a tick first found the current child ended with its output still open. Guarded by commandMutex.
  std::optional<Clock::time_point> endNoticed;
  // An update's start failed and left no child: the event loop starts it after its back-off. Guarded by
  // commandMutex.
  bool startWanted = false;
  // A start has failed on the descriptor limit and said so at Error since the last start that went
  // through. Guarded by commandMutex.
  bool descriptorLimitLogged = false;

  // The read queue of the current child's pipes. Replaced under commandMutex (and this mutex); the event
  // loop reads it under this mutex alone.
  mutable std::mutex readChannelMutex;
  ReadChannel readChannel;  // guarded by readChannelMutex
  // Wakes the event loop when readChannel has been replaced, so a child started by another task is
  // listened to at once rather than at the next tick.
  sync::Chan<bool> readChannelChanged{1};

  sync::Signal shutdownChannel;
  sync::WaitGroup shutdownGroup;  // the event loop
  sync::WaitGroup updateGroup;    // update tasks
  sync::WaitGroup watchGroup;     // exit watchers and kill watchdogs of stops
};

}  // namespace corvantis::tessary::module
