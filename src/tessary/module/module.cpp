#include "tessary/module/module.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/log/log.h"
#include "common/platform/descriptors.h"
#include "common/platform/process.h"

namespace corvantis::tessary::module {

using namespace std::chrono_literals;

safefunc::RetryConfig ModuleTimings::EventLoopRetryConfig() { return safefunc::RetryPolicy(-1, 100ms, 5s); }

safefunc::RetryConfig ModuleTimings::UpdateRetryConfig() { return safefunc::RetryPolicy(10, 1s, 60s); }

namespace {

// How often the event loop looks for work when it has no wake-up (the system had no descriptor left).
constexpr auto kUnwokenLook = 50ms;

// MultiWait on `child`, with the lines every wait for a module's child logs.
Status waitLogged(const std::string& name, cmd::MultiWaitCmd& child) {
  Status result = child.MultiWait();
  if (!result) log::Error().Println("Error from multi wait", result.error());
  log::Debug().Println("State after waiting", child.StateString());
  if (child.TakeKilledLeftovers())
    log::Warn().Println("Killed the processes module", name, "left running after it ended");
  return result;
}

std::unique_ptr<platform::Wakeup> NewWakeup(const std::string& name) {
  auto wake = platform::Wakeup::New();
  if (wake) return std::move(*wake);
  log::Error().Println("Cannot create the event loop's wake-up for module", name, wake.error());
  return nullptr;
}

}  // namespace

ipc::RegistrationData ModuleUpdate::RegistrationData() const {
  ipc::RegistrationData data;
  if (!Registration) return data;
  data.Auth = Registration->Auth;
  data.Agent = Registration->Agent;
  data.SystemId = Registration->SystemId;
  data.Expiration = Registration->Expiration;
  return data;
}

std::shared_ptr<Module> Module::NewModule(Owner& owner, std::string name, ModuleTimings timings) {
  return std::shared_ptr<Module>(new Module(owner, std::move(name), std::move(timings)));
}

Module::Module(Owner& owner, std::string name, ModuleTimings timings)
    : Name(std::move(name)),
      owner_(owner),
      timings_(std::move(timings)),
      clock_(timings_.Clock ? *timings_.Clock : *platform::RealClock()),
      wake_(NewWakeup(Name)) {}

Module::~Module() = default;

void Module::Start() {
  owner_.StatusBook().ModuleAdded(Name);
  safefunc::RetryConfig retry = timings_.EventLoopRetry;
  retry.ShutdownChannel = safefunc::Borrow(shutdownChannel);
  if (timings_.Clock) retry.Clock = timings_.Clock;  // its back-off on the supervisor's clock too
  safefunc::GoWaitGroupRetry(shutdownGroup, fmt::format("{}-EventLoop", Name), std::move(retry),
                             [this] { return eventLoop(); });
}

// ---- updates ----

void Module::SetInfo(std::shared_ptr<const Registration> registration,
                     const std::optional<ModuleInfo>& info) {
  if (!info || !info->Location || info->Settings.is_null()) {
    log::Debug().Println("Empty settings on module update", Name);
    return;
  }
  sync::MutexLock updateLock(updateMutex);
  const uint64_t yield = ++updateYield;
  ModuleUpdate update{*info->Location, std::move(registration), nlohmann::ordered_json(info->Settings)};

  {
    sync::MutexLock commandLock(commandMutex);
    if (lastUpdate && lastUpdate->Location.Version == update.Location.Version &&
        lastUpdate->Location.Hash == update.Location.Hash) {
      ipc::ProtocolMessage message;
      message.Registration = update.RegistrationData();
      message.Settings = update.Settings;
      lastUpdate = std::move(update);
      if (log::Trace().Enabled()) log::Trace().Println("Sending message to", Name, message.String());
      sendHaveLock(std::move(message));
      return;
    }
  }

  safefunc::RetryConfig retry = timings_.UpdateRetry;
  retry.ShutdownChannel = safefunc::Borrow(shutdownChannel);
  if (timings_.Clock) retry.Clock = timings_.Clock;
  safefunc::GoWaitGroupRetry(updateGroup, fmt::format("Download-module-{}", Name), std::move(retry),
                             [this, update = std::move(update), yield] { return updateStep(update, yield); });
}

Status Module::updateStep(const ModuleUpdate& update, uint64_t yield) {
  sync::MutexLock updateLock(updateMutex);
  if (updateYield != yield) {
    log::Trace().Println("Yielding settings update", Name);
    return {};
  }
  // A module stopped while this update waited for its turn stays stopped.
  if (shutdownChannel.Raised()) return {};

  if (auto st = owner_.DownloadModule(Name, update.Location, &shutdownChannel); !st) {
    // Stop called the download off: the module is going, and nothing failed.
    if (st.error().Is(ErrorKind::kCancelled)) return {};
    return reportFailure(st);
  }
  if (auto st = owner_.ExtractModule(Name, update.Location); !st) return reportFailure(st);
  if (auto st = owner_.TidyManifestModule(Name, update.Location); !st) return reportFailure(st);
  {
    sync::MutexLock commandLock(commandMutex);
    if (!restartCommandHaveLock(update)) {
      // The version is in place but its program could not be started (the start has logged and
      // recorded why). Downloading it again would not help: the event loop starts it after the
      // restart back-off instead, and the clean-up waits for a later update.
      lastUpdate = update;
      startWanted = true;
      wakeEventLoop();
      return {};
    }
  }
  if (auto st = owner_.CleanupModule(Name, update.Location); !st) return reportFailure(st);

  sync::MutexLock commandLock(commandMutex);
  lastUpdate = update;
  return {};
}

Status Module::reportFailure(Status step) {
  owner_.StatusBook().ModuleFailed(Name, step.error().text(), ChildPid() != 0);
  return step;
}

void Module::SetConfig() {
  // Under the output mutex, which a start holds to record its child before it reads the configuration:
  // either this call sees the new child, or that start reads the configuration this call announces.
  uint64_t child = 0;
  {
    sync::MutexLock lock(outputMutex);
    child = runningChild;
  }
  if (child == 0) return;  // no child: the next start carries the configuration then in force
  configFor.store(child);
  wakeEventLoop();
}

// ---- messages ----

void Module::send(ipc::ProtocolMessage message) {
  sync::MutexLock lock(commandMutex);
  if (log::Trace().Enabled()) log::Trace().Println("Sending message to", Name, message.String());
  sendHaveLock(std::move(message));
}

void Module::sendHaveLock(ipc::ProtocolMessage message) {
  if (pipes) pipes->SendAsync(std::move(message));
}

// ---- the child ----

Status Module::restartCommandHaveLock(const ModuleUpdate& update) {
  if (stopped) return {};       // Stop has already stopped the child; nothing is started again
  (void)stopCommandHaveLock();  // a failed close is logged; the wait below kills the child at the deadline
  (void)waitCommandHaveLock();  // how the old child ended is logged; the new one starts regardless
  return startCommandHaveLock(update);
}

Status Module::startCommandHaveLock(const std::optional<ModuleUpdate>& update) {
  if (stopped) {
    log::Debug().Println("Not starting stopped module", Name);
    return {};
  }
  if (!update) return {};
  if (command) {
    log::Error().Println("Module already running", Name);
    return Fail(ModuleAlreadyRunningError(Name));
  }
  statebook::StateBook& book = owner_.StatusBook();
  // A used-up descriptor limit fails every start alike until descriptors are freed, and every module
  // at once: the first such failure is an Error line, the tries after it Debug lines, until a start
  // goes through.
  const auto failureLog = [this](const Error& error) REQUIRES(commandMutex) {
    const bool repeat = descriptorLimitLogged && platform::IsDescriptorLimit(error);
    descriptorLimitLogged = descriptorLimitLogged || platform::IsDescriptorLimit(error);
    return repeat ? log::Debug() : log::Error();
  };
  auto toChild = platform::NewPipe();
  if (!toChild) {
    failureLog(toChild.error()).Println("Cannot create pipe to start module", Name, toChild.error());
    book.ModuleFailed(Name, toChild.error().text(), false);
    return Fail(toChild.error());
  }
  auto fromChild = platform::NewPipe();
  if (!fromChild) {
    failureLog(fromChild.error()).Println("Cannot create pipe to start module", Name, fromChild.error());
    book.ModuleFailed(Name, fromChild.error().text(), false);
    return Fail(fromChild.error());
  }
  // Whatever happens next, the child's ends are the child's: ours close when this returns, so the
  // child's death reaches the event loop as end of output.
  struct CloseChildEnds {
    platform::Pipe& in;
    platform::Pipe& out;
    ~CloseChildEnds() {
      // Our copies only; the child has its own. A failed close leaves nothing to do.
      (void)in.Read->Close();
      (void)out.Write->Close();
    }
  } closeChildEnds{*toChild, *fromChild};

  const std::vector<std::string> args = owner_.Flags().ToModuleArgs();
  auto exe = owner_.ModuleExecutable(Name, update->Location.Version);
  if (!exe) {
    log::Error().Println("Failed to start module", Name, "", args, exe.error());
    book.ModuleFailed(Name, exe.error().text(), false);
    return Fail(exe.error());
  }
  log::Debug().Println("Starting module", Name, *exe, args);

  command = std::make_shared<cmd::MultiWaitCmd>(platform::ProcessOptions{.Path = *exe,
                                                                         .Args = args,
                                                                         .Stdin = toChild->Read->Fd(),
                                                                         .Stdout = fromChild->Write->Fd(),
                                                                         .OwnGroup = true});
  // The event loop reads the child's output itself, waiting on it together with its timers.
  pipes = ipc::Pipes::NewPipes(Name + "-module", fromChild->Read, toChild->Write, /*closeWrite=*/true,
                               timings_.Pipes, /*readTask=*/false);
  stopAskedAt.reset();
  setOutputHaveLock(pipes, ++commandStarts);  // before the configuration is read: see SetConfig

  if (auto st = command->Start(); !st) {
    failureLog(st.error()).Println("Failed to start module", Name, *exe, args, st.error());
    book.ModuleFailed(Name, st.error().text(), false);
    return st;
  }
  descriptorLimitLogged = false;
  commandLastStart = clock_.SteadyNow();
  endNoticed.reset();
  // Recorded with its group and start time, so that an agent after this one can end it for certain.
  const auto facts = platform::ReadProcessFacts(command->Pid());
  book.ModuleStarted(Name, update->Location.Version, command->Pid(), facts ? facts->Group : 0,
                     facts ? static_cast<int64_t>(facts->StartTicks) : 0);
  log::Trace().Println("Sending initial message to", Name);
  ipc::ProtocolMessage initial;
  initial.Registration = update->RegistrationData();
  initial.Config = *owner_.CurrentConfig();
  initial.Settings = update->Settings;
  // Through the send queue, ahead of anything else for this child: a child that does not read its
  // input must not hold the command mutex (and with it every stop) in a blocked write.
  pipes->SendAsync(std::move(initial));
  // Preparing the start (unpacking, the manifest, the first message) is done with.
  platform::ReleaseFreeMemory();
  return {};
}

Status Module::stopCommandHaveLock() {
  if (!command || stopAskedAt) return {};
  stopAskedAt = clock_.SteadyNow();
  if (auto st = pipes->Close(); !st) {
    log::Error().Println("Failed to close pipes on module stop", Name, st.error());
    return st;
  }
  return {};
}

Status Module::waitCommandHaveLock() {
  if (!command) return {};
  (void)stopCommandHaveLock();  // a child is waited for only once asked to stop; a failed close is logged
  awaitEnd(*command, nullptr, *stopAskedAt + timings_.ForceKillTime);
  Status result = waitLogged(Name, *command);
  command.reset();
  pipes.reset();
  stopAskedAt.reset();
  setOutputHaveLock(nullptr, 0);
  return result;
}

void Module::awaitEnd(cmd::MultiWaitCmd& child, const PipesPtr& output, Time deadline) {
  platform::Process* process = child.Handle();
  if (!process) return;  // it never ran: a failed start has said why
  PipesPtr reading = output;
  for (;;) {
    platform::WaitSet what{.Output = reading ? &reading->Output() : nullptr, .Child = process};
    auto ready = platform::WaitReady(what, clock_.SystemDeadline(deadline));
    if (!ready) {
      // Nothing to wait with: what is left is the kill, now rather than never.
      log::Error().Println("Cannot wait for the end of module", Name, ready.error());
    } else {
      if (ready->Child) break;
      // What the stopping child still writes is read, so that it never blocks on a full pipe; free
      // text still reaches the agent's output, and messages no longer count.
      if (ready->Output && !reading->OutputReader().ReadReady([](ipc::ProtocolMessage&&) {})) reading.reset();
      if (ready->Any() || clock_.SteadyNow() < deadline) continue;
    }
    log::Fatal().Println(Name, "unresponsive. Forcefully killing");
    (void)child.Kill();  // it may have ended this moment: then there is nothing to kill
    return;
  }
  log::Debug().Println(Name, "shut down normally");
}

void Module::Stop() {
  {
    sync::MutexLock lock(commandMutex);
    if (!stopped) {
      stopped = true;
      owner_.StatusBook().ModuleStopping(Name);
      (void)stopCommandHaveLock();  // a failed close is logged; the event loop kills at the deadline
    }
  }
  shutdownChannel.Raise();
  wakeEventLoop();
}

void Module::Wait() {
  shutdownGroup.Wait();
  updateGroup.Wait();
  {
    // A child the event loop did not end itself (the loop was between two tries when the stop came).
    sync::MutexLock lock(commandMutex);
    (void)waitCommandHaveLock();  // how it ended is logged
  }
  wake_.reset();  // no task is left to wake
  owner_.StatusBook().ModuleStopped(Name);
}

int Module::ChildPid() const {
  sync::MutexLock lock(commandMutex);
  return command ? command->Pid() : 0;
}

std::string Module::CurrentVersion() const {
  sync::MutexLock lock(commandMutex);
  return lastUpdate ? lastUpdate->Location.Version : "";
}

// ---- the event loop ----

Module::PipesPtr Module::currentOutput() const {
  sync::MutexLock lock(outputMutex);
  return output;
}

void Module::setOutputHaveLock(PipesPtr next, uint64_t child) {
  {
    sync::MutexLock lock(outputMutex);
    output = std::move(next);
    runningChild = child;
  }
  wakeEventLoop();
}

void Module::wakeEventLoop() {
  if (wake_) wake_->Raise();
}

std::expected<platform::Readiness, Error> Module::waitNext(const PipesPtr& reading, Time deadline) {
  platform::WaitSet what{.Output = reading ? &reading->Output() : nullptr, .Wake = wake_.get()};
  auto until = clock_.SystemDeadline(deadline);
  if (!wake_) until = std::min(until, std::chrono::steady_clock::now() + kUnwokenLook);
  return platform::WaitReady(what, until);
}

Status Module::eventLoop() {
  RestartPolicy restarts({.Base = timings_.RestartBase,
                          .Splay = timings_.RestartSplay,
                          .Max = timings_.RestartMax,
                          .StablePeriod = timings_.StablePeriod});
  std::optional<Time> startTimer;
  Time nextTick = clock_.SteadyNow() + timings_.HeartbeatFrequency;
  PipesPtr reading;  // the pipes whose output this loop reads
  PipesPtr ended;    // the pipes whose output has ended: not waited on again

  for (;;) {
    if (shutdownChannel.Raised()) {
      stoppedStep(reading);
      return {};
    }
    // A start or a wait by any task replaces the pipes: the loop listens to the new child at once.
    if (PipesPtr current = currentOutput(); current != reading)
      reading = current == ended ? nullptr : current;
    auto ready = waitNext(reading, startTimer && *startTimer < nextTick ? *startTimer : nextTick);
    if (!ready) return Fail(ready.error());
    if (ready->Woken) (void)wake_->Take();  // what it was raised for is looked at below and above
    if (const uint64_t child = configFor.exchange(0); child != 0) configStep(child);

    if ((ready->Woken || !wake_) && takeStartWanted() && !startTimer) {
      startTimer = clock_.SteadyNow() + restartDelay(restarts.StartFailed());
    }

    if (ready->Output && !readStep(*reading)) {
      log::Debug().Println("Unexpected close of read channel in module", Name);
      ended = std::exchange(reading, nullptr);
      if (!closedOutputStep(ended, restarts, startTimer)) {
        stoppedStep(nullptr);
        return {};
      }
    }

    const Time now = clock_.SteadyNow();
    if (startTimer && now >= *startTimer) {
      startTimer.reset();
      sync::MutexLock lock(commandMutex);
      log::Debug().Println("Attempting to start process after the sleep...", Name);
      (void)startCommandHaveLock(lastUpdate);  // a failed start has logged and reported itself
      // A start that could not even record a child (no pipes, no executable path) leaves no output to
      // end; try again after the next back-off instead of never.
      if (!command && lastUpdate && !stopped) startTimer = now + restartDelay(restarts.StartFailed());
    }
    if (now >= nextTick) {
      if (now - nextTick > timings_.LateTick) lateTickStep(now - nextTick);
      heartbeatStep();
      nextTick += timings_.HeartbeatFrequency;
      if (nextTick <= now) nextTick = now + timings_.HeartbeatFrequency;
    }
  }
}

bool Module::readStep(ipc::Pipes& from) {
  bool spoke = false;
  const bool open = from.OutputReader().ReadReady([&](ipc::ProtocolMessage&& message) {
    if (log::Trace().Enabled()) log::Trace().Println("Received message from", Name, message.String());
    spoke = true;
  });
  if (spoke) {
    sync::MutexLock lock(commandMutex);
    lastHeartbeatRecv = clock_.SteadyNow();
    owner_.StatusBook().ModuleMessage(Name);
  }
  return open;
}

void Module::configStep(uint64_t child) {
  sync::MutexLock lock(commandMutex);
  // That child has gone since: its successor started with the configuration then in force.
  if (!pipes || commandStarts != child) return;
  ipc::ProtocolMessage message;
  message.Config = *owner_.CurrentConfig();
  if (log::Trace().Enabled()) log::Trace().Println("Sending message to", Name, message.String());
  sendHaveLock(std::move(message));
}

bool Module::takeStartWanted() {
  sync::MutexLock lock(commandMutex);
  return std::exchange(startWanted, false) && !command && !stopped;
}

void Module::heartbeatStep() {
  sync::MutexLock lock(commandMutex);
  // After Stop the child is being ended: a tick that comes before the loop sees the shutdown neither
  // restarts it nor reports it as restarting.
  if (!command || !lastUpdate || stopped) return;
  // A child that has ended is normally noticed at once, by the end of its output. When the output
  // stays open, processes it started hold it: reaping the child kills what is left of its group, and the
  // end of output follows. A process that has left the group can still hold it; then the child is
  // restarted a tick (and at least a second) later rather than after the silence rule's time.
  const Time now = clock_.SteadyNow();
  if (command->Ended()) {
    if (!endNoticed) {
      endNoticed = now;
      return;
    }
    if (now - *endNoticed < std::max<std::chrono::nanoseconds>(timings_.HeartbeatFrequency, 1s)) return;
    log::Warn().Println("Module", Name, "has ended but its output is still open. Restarting it");
    owner_.StatusBook().ModuleEnded(Name, "exited, output left open: restarted");
    (void)restartCommandHaveLock(*lastUpdate);  // a failed start has logged and reported itself
    return;
  }
  const bool pastGrace = now - commandLastStart > timings_.StartGrace;
  std::optional<Time> silentSince = lastHeartbeatRecv;
  if (silenceClockFrom && (!silentSince || *silentSince < *silenceClockFrom)) silentSince = silenceClockFrom;
  const bool silent = !silentSince || now - *silentSince > timings_.HeartbeatKillTime;
  if (pastGrace && silent) {
    owner_.StatusBook().ModuleEnded(
        Name, fmt::format("no message for {}: restarted", log::DurationText(timings_.HeartbeatKillTime)));
    (void)restartCommandHaveLock(*lastUpdate);  // a failed start has logged and reported itself
    return;
  }
  ipc::ProtocolMessage heartbeat;
  heartbeat.Heartbeat = true;
  sendHaveLock(std::move(heartbeat));
  lastHeartbeatSent = now;
}

void Module::lateTickStep(std::chrono::nanoseconds late) {
  sync::MutexLock lock(commandMutex);
  // Nothing could be heard while the loop stood still (a paused or starved agent): the child's silence
  // over that time is ours, not its own.
  log::Debug().Println("Event loop ran late; counting the module's silence afresh", Name, "late by", late);
  silenceClockFrom = clock_.SteadyNow();
}

std::chrono::nanoseconds Module::restartDelay(const RestartDecision& next) {
  if (next.Warn) {
    log::Warn().Println("Module keeps ending soon after its start", Name, "quick restarts in a row",
                        next.QuickInRow, "next start after", next.Delay);
  }
  return next.Delay;
}

bool Module::closedOutputStep(const PipesPtr& closed, RestartPolicy& restarts,
                              std::optional<Time>& startTimer) {
  sync::MutexLock lock(commandMutex);
  // After Stop the child's end is expected; the loop ends with the shutdown signal.
  if (stopped) return false;
  if (closed != currentOutput()) {
    log::Debug().Println("Unexpected read channel close caused by restarted process", Name, "Ignoring.");
    return true;
  }
  // Messages of this child only: an older child's do not make this run a stable one.
  std::optional<Time> spoke = lastHeartbeatRecv;
  if (spoke && *spoke < commandLastStart) spoke.reset();
  const auto delay = restartDelay(restarts.ChildEnded(commandLastStart, spoke));
  log::Debug().Println("Unexpected read channel close caused by dead process", Name,
                       "Restarting process after", delay);
  // A start that failed has reported why ("failed to start"); there was no process to end.
  const bool launched = command && command->Pid() != 0;
  (void)stopCommandHaveLock();  // a failed close is logged; the wait kills the child at the deadline
  const Status ended = waitCommandHaveLock();
  if (launched) {
    owner_.StatusBook().ModuleEnded(
        Name, fmt::format("exited unexpectedly: {}", ended ? "exit status 0" : ended.error().text()));
  }
  startTimer = clock_.SteadyNow() + delay;
  return true;
}

void Module::stoppedStep(const PipesPtr& reading) {
  std::shared_ptr<cmd::MultiWaitCmd> child;
  PipesPtr childPipes;
  Time deadline;
  {
    sync::MutexLock lock(commandMutex);
    if (!command) return;
    (void)stopCommandHaveLock();  // Stop has asked already; a failed close is logged
    child = command;
    childPipes = pipes;
    deadline = *stopAskedAt + timings_.ForceKillTime;
  }
  // Without the lock: the state book and status readers need not wait for the child to go.
  awaitEnd(*child, reading == childPipes ? reading : nullptr, deadline);
  sync::MutexLock lock(commandMutex);
  if (command != child) return;
  (void)waitLogged(Name, *command);  // logs how it ended; nothing is restarted after a stop
  command.reset();
  pipes.reset();
  stopAskedAt.reset();
  setOutputHaveLock(nullptr, 0);
}

}  // namespace corvantis::tessary::module
