#include "base/svc/svc.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/log/log.h"
#include "common/platform/service.h"
#include "common/safefunc/safefunc.h"
#include "common/sync/mutex.h"
#include "common/sync/select.h"
#include "common/sync/waitgroup.h"

namespace corvantis::base::svc {
namespace {

// How many control requests wait for the handler while it is not taking any (while the body starts or
// stops). The manager waits for the control handler to return, so a request that finds the queue full
// is dropped rather than waited with.
constexpr size_t kQueuedRequests = 8;

// Runs `handler` on the calling thread with the requests of `requests` and hands every status report to
// `report` from a task of its own. While the handler runs, `ping` (when set) is called every
// `pingInterval`.
std::pair<bool, uint32_t> runHandler(const std::string& name, Handler& handler,
                                     const std::vector<std::string>& args,
                                     sync::Chan<ChangeRequest>& requests,
                                     std::function<void(const ServiceStatus&)> report,
                                     std::optional<std::chrono::microseconds> pingInterval,
                                     std::function<void()> ping) {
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
  auto result = handler.Execute(args, requests, changes);
  executed.Raise();
  changes.Close();
  tasks.Wait();
  return result;
}

// In a console stop requests come as the console's signals, which the shutdown-signal watcher turns into
// the body's Stop; the reports have no one to go to.
Status runConsole(const std::string& name, Handler& handler) {
  sync::Chan<ChangeRequest> requests(0);
  (void)runHandler(
      name, handler, {name}, requests, [](const ServiceStatus&) {}, std::nullopt, [] {});
  return {};
}

// The status last reported, for the requests that carry it.
class CurrentStatus {
 public:
  ServiceStatus Get() {
    sync::MutexLock lock(mu_);
    return status_;
  }
  void Set(const ServiceStatus& status) {
    sync::MutexLock lock(mu_);
    status_ = status;
  }

 private:
  sync::Mutex mu_;
  ServiceStatus status_ GUARDED_BY(mu_);
};

// Under the service manager: its control requests are queued for the handler, the handler's reports go
// to the manager through the session.
Status runDispatcher(const std::string& name, Handler& handler) {
  sync::Chan<ChangeRequest> requests(kQueuedRequests);
  CurrentStatus current;
  auto onControl = [&](uint32_t code) {
    const ChangeRequest request{static_cast<Cmd>(code), current.Get()};
    // An interrogation is answered with the status it carries; one that waited while the body started
    // would report a state already left. The manager answers it from the last report in any case.
    if (request.cmd == Cmd::kInterrogate && request.currentStatus.state != State::kRunning) return;
    if (!requests.TrySend(request)) {
      log::Debug().Println("Dropped control request", code, "the service is not taking requests");
    }
  };
  auto main = [&](const std::vector<std::string>& args, platform::ServiceSession& session) {
    auto report = [&](const ServiceStatus& status) {
      current.Set(status);
      if (auto sent = session.Report(static_cast<uint32_t>(status.state), status.accepts); !sent) {
        log::Error().Println("Failed to report service status", sent.error());
      }
    };
    auto ping = [&] {
      if (auto sent = session.Ping(); !sent)
        log::Error().Println("Failed to report service status", sent.error());
    };
    auto result = runHandler(name, handler, args, requests, report, session.PingInterval(), ping);
    requests.Close();  // what comes now finds no handler
    return result;
  };
  return platform::RunService(name, main, onControl);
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
