#include "base/svc/svc.h"

#include <memory>
#include <optional>

#include "common/log/log.h"
#include "common/platform/service.h"
#include "common/safefunc/safefunc.h"
#include "common/sync/select.h"
#include "common/sync/waitgroup.h"

namespace corvantis::base::svc {
namespace {

// The text the service manager shows for a state; empty for states it learns otherwise.
std::string_view NotifyText(State state) {
  switch (state) {
    case State::kStartPending:
      return "STATUS=starting";
    case State::kRunning:
      return "READY=1";
    case State::kStopPending:
      return "STOPPING=1";
    case State::kStopped:
      break;
  }
  return "";
}

// Runs `handler` on the calling thread with no control requests (on this platform stop and shutdown
// arrive as the terminate signal) and hands every status report to `report` from a task of its own.
// While the handler runs, `ping` (when set) is called every `pingInterval`.
Status runHandler(const std::string& name, Handler& handler, std::function<void(const ServiceStatus&)> report,
                  std::optional<std::chrono::microseconds> pingInterval, std::function<void()> ping) {
  sync::Chan<ChangeRequest> requests(0);
  sync::Chan<ServiceStatus> changes(0);
  sync::Signal executed;
  sync::WaitGroup tasks;
  safefunc::GoWaitGroup(tasks, name + "-status", [&] {
    while (auto status = changes.Recv()) report(*status);
  });
  if (pingInterval) {
    safefunc::GoWaitGroup(tasks, name + "-watchdog", [&] {
      do {
        ping();
      } while (!executed.WaitFor(*pingInterval));
    });
  }
  handler.Execute({name}, requests, changes);
  executed.Raise();
  changes.Close();
  tasks.Wait();
  return {};
}

Status runConsole(const std::string& name, Handler& handler) {
  return runHandler(
      name, handler, [](const ServiceStatus&) {}, std::nullopt, [] {});
}

// The service manager's side: reports reach it through its notification socket; a socket that cannot
// be reached means the process was not started by the manager as a notifying service.
Status runDispatcher(const std::string& name, Handler& handler) {
  auto opened = platform::ServiceNotifier::Open();
  if (!opened) return Fail(opened.error());
  std::shared_ptr<platform::ServiceNotifier> notifier = std::move(*opened);
  std::optional<State> last;
  auto report = [&](const ServiceStatus& status) {
    if (last == status.state) return;
    last = status.state;
    const std::string_view text = NotifyText(status.state);
    if (text.empty()) return;
    if (auto sent = notifier->Notify(text); !sent)
      log::Error().Println("Failed to notify service manager", sent.error());
  };
  auto ping = [&] {
    if (auto sent = notifier->Notify("WATCHDOG=1"); !sent) {
      log::Error().Println("Failed to notify service manager", sent.error());
    }
  };
  return runHandler(name, handler, report, platform::WatchdogPingInterval(), ping);
}

}  // namespace

std::pair<bool, uint32_t> myservice::Execute(const std::vector<std::string>&,
                                             sync::Chan<ChangeRequest>& requests,
                                             sync::Chan<ServiceStatus>& changes) {
  constexpr uint32_t cmdsAccepted = kAcceptStop | kAcceptShutdown;
  changes.Send({State::kStartPending, 0});
  underlying.Start();
  changes.Send({State::kRunning, cmdsAccepted});
  for (bool loop = true; loop;) {
    std::optional<ChangeRequest> request;
    sync::Select sel;
    const int kRequest = sel.Recv(requests, request);
    sel.OnSignal(underlying.ShutdownChannel());
    if (sel.Wait() != kRequest) break;
    if (!request) {
      // The runner has no more requests to give: only the body's own stop ends the run now.
      underlying.ShutdownChannel().Wait();
      break;
    }
    switch (request->cmd) {
      case Cmd::kInterrogate:
        changes.Send(request->currentStatus);
        break;
      case Cmd::kStop:
      case Cmd::kShutdown:
        underlying.Stop();
        loop = false;
        break;
      default:
        log::Error().Printf("unexpected control request #{}", static_cast<uint32_t>(request->cmd));
        break;
    }
  }
  changes.Send({State::kStopPending, 0});
  underlying.Wait();
  return {false, 0};
}

Status Run(Service& service) {
  const std::string name = service.Name();
  auto interactive = platform::IsInteractiveSession();
  if (!interactive) return Fail(interactive.error());
  log::Info().Printf("starting {} service", name);
  myservice handler(service);
  Status run = *interactive ? runConsole(name, handler) : runDispatcher(name, handler);
  if (!run) {
    log::Error().Printf("{} service failed: {}", name, run.error());
    return run;
  }
  log::Info().Printf("{} service stopped", name);
  return {};
}

}  // namespace corvantis::base::svc
