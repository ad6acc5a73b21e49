#include "tessary/module/module.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/log/log.h"
#include "common/platform/descriptors.h"
#include "common/platform/process.h"
#include "common/sync/select.h"
#include "tessary/overlord/errors.h"

namespace corvantis::tessary::module {

using namespace std::chrono_literals;

safefunc::RetryConfig ModuleTimings::EventLoopRetryConfig() { return safefunc::RetryPolicy(-1, 100ms, 5s); }

safefunc::RetryConfig ModuleTimings::UpdateRetryConfig() { return safefunc::RetryPolicy(10, 1s, 60s); }

namespace {

// MultiWait on `child`, with the lines every wait for a module's child logs.
Status waitLogged(const std::string& name, cmd::MultiWaitCmd& child) {
  Status result = child.MultiWait();
  if (!result) log::Error().Println("Error from multi wait", result.error());
  log::Debug().Println("State after waiting", child.StateString());
  if (child.TakeKilledLeftovers())
    log::Warn().Println("Killed the processes module", name, "left running after it ended");
  return result;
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
    : Name(std::move(name)), owner_(owner), timings_(std::move(timings)) {}

Module::~Module() = default;

void Module::Start() {
  owner_.StatusBook().ModuleAdded(Name);
  safefunc::RetryConfig retry = timings_.EventLoopRetry;
  retry.ShutdownChannel = safefunc::Borrow(shutdownChannel);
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
  std::lock_guard<std::mutex> updateLock(updateMutex);
  const uint64_t yield = ++updateYield;
  ModuleUpdate update{*info->Location, std::move(registration), nlohmann::ordered_json(info->Settings)};

  if (lastUpdate && lastUpdate->Location.Version == update.Location.Version &&
      lastUpdate->Location.Hash == update.Location.Hash) {
    ipc::ProtocolMessage message;
    message.Registration = update.RegistrationData();
    message.Settings = update.Settings;
    {
      std::lock_guard<std::mutex> commandLock(commandMutex);
      lastUpdate = std::move(update);
    }
    send(std::move(message));
    return;
  }

  safefunc::RetryConfig retry = timings_.UpdateRetry;
  retry.ShutdownChannel = safefunc::Borrow(shutdownChannel);
  safefunc::GoWaitGroupRetry(updateGroup, fmt::format("Download-module-{}", Name), std::move(retry),
                             [this, update = std::move(update), yield] { return updateStep(update, yield); });
}

Status Module::updateStep(const ModuleUpdate& update, uint64_t yield) {
  std::lock_guard<std::mutex> updateLock(updateMutex);
  if (updateYield != yield) {
    log::Trace().Println("Yielding settings update", Name);
    return {};
  }
  // A module stopped while this update waited for its turn stays stopped.
  if (shutdownChannel.Raised()) return {};

  overlord::Store& store = owner_.ModuleStore();
  if (auto st = store.downloadModule(Name, update.Location, &shutdownChannel); !st) {
    // Stop called the download off: the module is going, and nothing failed.
    if (st.error().Is(ErrorKind::kCancelled)) return {};
    return reportFailure(st);
  }
  if (auto st = store.extractModule(Name, update.Location); !st) return reportFailure(st);
  if (auto st = store.tidyManifestModule(Name, update.Location); !st) return reportFailure(st);
  {
    std::lock_guard<std::mutex> commandLock(commandMutex);
    if (!restartCommandHaveLock(update)) {
      // The version is in place but its program could not be started (the start has logged and
      // recorded why). Downloading it again would not help: the event loop starts it after the
      // restart back-off instead, and the clean-up waits for a later update.
      lastUpdate = update;
      startWanted = true;
      (void)readChannelChanged.TrySend(true);
      return {};
    }
  }
  if (auto st = store.cleanupModule(Name, update.Location); !st) return reportFailure(st);

  std::lock_guard<std::mutex> commandLock(commandMutex);
  lastUpdate = update;
  return {};
}

Status Module::reportFailure(Status step) {
  owner_.StatusBook().ModuleFailed(Name, step.error().text(), ChildPid() != 0);
  return step;
}

void Module::SetConfig() {
  ipc::ProtocolMessage message;
  message.Config = *owner_.CurrentConfig();
  send(std::move(message));
}

// ---- messages ----

void Module::send(ipc::ProtocolMessage message) {
  std::lock_guard<std::mutex> lock(commandMutex);
  if (log::Trace().Enabled()) log::Trace().Println("Sending message to", Name, message.String());
  sendHaveLock(std::move(message));
}

void Module::sendHaveLock(ipc::ProtocolMessage message) {
  if (pipes) pipes->SendAsync(std::move(message));
}

// ---- the child ----

Status Module::restartCommandHaveLock(const ModuleUpdate& update) {
  if (stopped) return {};  // Stop has already stopped the child; nothing is started again
  (void)stopCommandHaveLock();
  (void)waitCommandHaveLock();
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
    return Fail(overlord::ModuleAlreadyRunningError(Name));
  }
  statebook::StateBook& book = owner_.StatusBook();
  // A used-up descriptor limit fails every start alike until descriptors are freed, and every module
  // at once: the first such failure is an Error line, the tries after it Debug lines, until a start
  // goes through.
  const auto failureLog = [this](const Error& error) {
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
  // child's death reaches the reader as end of output.
  struct CloseChildEnds {
    platform::Pipe& in;
    platform::Pipe& out;
    ~CloseChildEnds() {
      (void)in.Read->Close();
      (void)out.Write->Close();
    }
  } closeChildEnds{*toChild, *fromChild};

  const std::vector<std::string> args = owner_.Flags().ToModuleArgs();
  auto exe = owner_.ModuleStore().modVersionExe(Name, update->Location.Version);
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
  pipes = ipc::Pipes::NewPipes(Name + "-module", fromChild->Read, toChild->Write, /*closeWrite=*/true,
                               timings_.Pipes);
  setReadChannelHaveLock(pipes->Channel());

  if (auto st = command->Start(); !st) {
    failureLog(st.error()).Println("Failed to start module", Name, *exe, args, st.error());
    book.ModuleFailed(Name, st.error().text(), false);
    return st;
  }
  descriptorLimitLogged = false;
  commandLastStart = Clock::now();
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

Status Module::stopCommand() {
  std::lock_guard<std::mutex> lock(commandMutex);
  return stopCommandHaveLock();
}

Status Module::stopCommandHaveLock() {
  if (!command) return {};
  auto child = command;
  auto done = std::make_shared<sync::Signal>();

  safefunc::GoWaitGroup(watchGroup, fmt::format("{}-exit", Name), [child, done, name = Name] {
    safefunc::IgnorePanics([&] { (void)waitLogged(name, *child); });
    done->Raise();
  });
  safefunc::GoWaitGroup(watchGroup, fmt::format("{}-killer", Name),
                        [child, done, name = Name, limit = timings_.ForceKillTime] {
                          safefunc::IgnorePanics([&] {
                            if (done->WaitFor(limit)) {
                              log::Debug().Println(name, "shut down normally");
                              return;
                            }
                            log::Fatal().Println(name, "unresponsive. Forcefully killing");
                            (void)child->Kill();
                          });
                        });

  if (auto st = pipes->Close(); !st) {
    log::Error().Println("Failed to close pipes on module stop", Name, st.error());
    return st;
  }
  return {};
}

Status Module::waitCommand() {
  std::lock_guard<std::mutex> lock(commandMutex);
  return waitCommandHaveLock();
}

Status Module::waitCommandHaveLock() {
  if (!command) return {};
  Status result = waitLogged(Name, *command);
  command.reset();
  pipes.reset();
  setReadChannelHaveLock(nullptr);
  return result;
}

void Module::Stop() {
  {
    std::lock_guard<std::mutex> lock(commandMutex);
    if (!stopped) {
      stopped = true;
      owner_.StatusBook().ModuleStopping(Name);
      (void)stopCommandHaveLock();
    }
  }
  shutdownChannel.Raise();
}

void Module::Wait() {
  (void)waitCommand();
  shutdownGroup.Wait();
  updateGroup.Wait();
  watchGroup.Wait();
  owner_.StatusBook().ModuleStopped(Name);
}

int Module::ChildPid() const {
  std::lock_guard<std::mutex> lock(commandMutex);
  return command ? command->Pid() : 0;
}

std::string Module::CurrentVersion() const {
  std::lock_guard<std::mutex> lock(commandMutex);
  return lastUpdate ? lastUpdate->Location.Version : "";
}

// ---- the event loop ----

Module::ReadChannel Module::currentReadChannel() const {
  std::lock_guard<std::mutex> lock(readChannelMutex);
  return readChannel;
}

void Module::setReadChannelHaveLock(ReadChannel channel) {
  {
    std::lock_guard<std::mutex> lock(readChannelMutex);
    readChannel = std::move(channel);
  }
  (void)readChannelChanged.TrySend(true);  // one pending wake-up is enough
}

Status Module::eventLoop() {
  RestartPolicy restarts({.Base = timings_.RestartBase,
                          .Splay = timings_.RestartSplay,
                          .Max = timings_.RestartMax,
                          .StablePeriod = timings_.StablePeriod});
  std::optional<Clock::time_point> startTimer;
  Clock::time_point nextTick = Clock::now() + timings_.HeartbeatFrequency;

  for (;;) {
    const ReadChannel channel = currentReadChannel();
    std::optional<ipc::ProtocolMessage> message;
    sync::Select select;
    std::optional<bool> changed;
    const int kMessage = channel ? select.Recv(*channel, message) : sync::Select::kTimedOut - 1;
    const int kChanged = select.Recv(readChannelChanged, changed);
    const int kShutdown = select.OnSignal(shutdownChannel);
    select.Deadline(startTimer && *startTimer < nextTick ? *startTimer : nextTick);
    const int got = select.Wait();

    if (got == kShutdown) return {};
    if (got == kChanged) {  // a start or a wait replaced the read queue: take the new one
      if (takeStartWanted() && !startTimer) startTimer = Clock::now() + restartDelay(restarts.StartFailed());
      continue;
    }
    if (got == kMessage) {
      if (message) {
        if (log::Trace().Enabled()) log::Trace().Println("Received message from", Name, message->String());
        std::lock_guard<std::mutex> lock(commandMutex);
        lastHeartbeatRecv = Clock::now();
        owner_.StatusBook().ModuleMessage(Name);
        continue;
      }
      log::Debug().Println("Unexpected close of read channel in module", Name);
      if (!closedChannelStep(channel, restarts, startTimer)) return {};
      continue;
    }

    const Clock::time_point now = Clock::now();
    if (startTimer && now >= *startTimer) {
      startTimer.reset();
      std::lock_guard<std::mutex> lock(commandMutex);
      log::Debug().Println("Attempting to start process after the sleep...", Name);
      (void)startCommandHaveLock(lastUpdate);
      // A start that could not even record a child (no pipes, no executable path) leaves no read queue
      // to end; try again after the next back-off instead of never.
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

bool Module::takeStartWanted() {
  std::lock_guard<std::mutex> lock(commandMutex);
  return std::exchange(startWanted, false) && !command && !stopped;
}

void Module::heartbeatStep() {
  std::lock_guard<std::mutex> lock(commandMutex);
  if (!command || !lastUpdate) return;
  // A child that has ended is normally noticed at once, by the end of its output. When the output
  // stays open, processes it started hold it: reaping the child kills what is left of its group, and the
  // end of output follows. A process that has left the group can still hold it; then the child is
  // restarted a tick (and at least a second) later rather than after the silence rule's time.
  const Clock::time_point now = Clock::now();
  if (command->Ended()) {
    if (!endNoticed) {
      endNoticed = now;
      return;
    }
    if (now - *endNoticed < std::max<std::chrono::nanoseconds>(timings_.HeartbeatFrequency, 1s)) return;
    log::Warn().Println("Module", Name, "has ended but its output is still open. Restarting it");
    owner_.StatusBook().ModuleEnded(Name, "exited, output left open: restarted");
    (void)restartCommandHaveLock(*lastUpdate);
    return;
  }
  const bool pastGrace = now - commandLastStart > timings_.StartGrace;
  std::optional<Clock::time_point> silentSince = lastHeartbeatRecv;
  if (silenceClockFrom && (!silentSince || *silentSince < *silenceClockFrom)) silentSince = silenceClockFrom;
  const bool silent = !silentSince || now - *silentSince > timings_.HeartbeatKillTime;
  if (pastGrace && silent) {
    owner_.StatusBook().ModuleEnded(
        Name, fmt::format("no message for {}: restarted", log::DurationText(timings_.HeartbeatKillTime)));
    (void)restartCommandHaveLock(*lastUpdate);
    return;
  }
  ipc::ProtocolMessage heartbeat;
  heartbeat.Heartbeat = true;
  sendHaveLock(std::move(heartbeat));
  lastHeartbeatSent = now;
}

void Module::lateTickStep(std::chrono::nanoseconds late) {
  std::lock_guard<std::mutex> lock(commandMutex);
  // Nothing could be heard while the loop stood still (a paused or starved agent): the child's silence
  // over that time is ours, not its own.
  log::Debug().Println("Event loop ran late; counting the module's silence afresh", Name, "late by", late);
  silenceClockFrom = Clock::now();
}

std::chrono::nanoseconds Module::restartDelay(const RestartDecision& next) {
  if (next.Warn) {
    log::Warn().Println("Module keeps ending soon after its start", Name, "quick restarts in a row",
                        next.QuickInRow, "next start after", next.Delay);
  }
  return next.Delay;
}

bool Module::closedChannelStep(const ReadChannel& closed, RestartPolicy& restarts,
                               std::optional<Clock::time_point>& startTimer) {
  std::lock_guard<std::mutex> lock(commandMutex);
  // After Stop the child's end is expected; the loop ends with the shutdown signal.
  if (stopped) return false;
  if (closed != currentReadChannel()) {
    log::Debug().Println("Unexpected read channel close caused by restarted process", Name, "Ignoring.");
    return true;
  }
  // Messages of this child only: an older child's do not make this run a stable one.
  std::optional<Clock::time_point> spoke = lastHeartbeatRecv;
  if (spoke && *spoke < commandLastStart) spoke.reset();
  const auto delay = restartDelay(restarts.ChildEnded(commandLastStart, spoke));
  log::Debug().Println("Unexpected read channel close caused by dead process", Name,
                       "Restarting process after", delay);
  (void)stopCommandHaveLock();
  const Status ended = waitCommandHaveLock();
  owner_.StatusBook().ModuleEnded(
      Name, fmt::format("exited unexpectedly: {}", ended ? "exit status 0" : ended.error().text()));
  startTimer = Clock::now() + delay;
  return true;
}

}  // namespace corvantis::tessary::module
