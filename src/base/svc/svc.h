// The service host: runs a service body under the service manager or, when the program is started
// from an interactive session, directly in the console, and turns service control requests into the
// body's Start, Stop and Wait.
//
// On Windows the service manager is the service control manager. In service mode the host runs the
// body on the control dispatcher's service thread and reports its states with the manager's values
// (start pending 2, running 4 accepting stop and shutdown, stop pending 3, and stopped 1 once the body
// has ended); the manager's stop and shutdown requests call the body's Stop, the path a console's
// Ctrl+C takes through the shutdown-signal watcher. Requests that come while the body is not taking any
// (while it starts or stops) wait in a short queue; the manager never waits for one.
//
// On POSIX the service manager is systemd. In service mode the states are reported to it through its
// notification socket (start pending: "STATUS=starting", running: "READY=1", stop pending:
// "STOPPING=1"), and while the body runs the host pings the manager's watchdog when one is set. Stop and
// shutdown requests reach the program as the terminate signal, which the shutdown-signal watcher turns
// into the body's Stop; the host sees the body's shutdown signal.
//
// In console mode the reports are dropped.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "common/sync/chan.h"
#include "common/sync/signal.h"

namespace corvantis::base::svc {

// A service body. Start returns at once; Stop may be called more than once, and concurrently from
// another task (the signal watcher); Wait returns once the body's work has ended. ShutdownChannel is
// raised by the body when it is stopping and lives as long as the body.
class Service {
 public:
  virtual ~Service() = default;
  virtual std::string Name() const = 0;
  virtual const sync::Signal& ShutdownChannel() const = 0;
  virtual void Start() = 0;
  virtual void Stop() = 0;
  virtual void Wait() = 0;
};

// Service states, with the service manager's values.
enum class State : uint32_t { kStopped = 1, kStartPending = 2, kStopPending = 3, kRunning = 4 };

// Control requests, with the service manager's codes.
enum class Cmd : uint32_t { kStop = 1, kPause = 2, kInterrogate = 4, kShutdown = 5 };

// Accept flags: which control requests a running service takes.
inline constexpr uint32_t kAcceptStop = 1;
inline constexpr uint32_t kAcceptShutdown = 4;

// One status report.
struct ServiceStatus {
  State state = State::kStopped;
  uint32_t accepts = 0;
  bool operator==(const ServiceStatus&) const = default;
};

// One control request, with the status the service last reported.
struct ChangeRequest {
  Cmd cmd = Cmd::kInterrogate;
  ServiceStatus currentStatus;
};

// The handler the platform's runner calls: it reads requests from `requests` and reports on `changes`
// until it returns (service-specific exit code flag, exit code).
class Handler {
 public:
  virtual ~Handler() = default;
  virtual std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args,
                                            sync::Chan<ChangeRequest>& requests,
                                            sync::Chan<ServiceStatus>& changes) = 0;
};

// The handler around a Service body.
class myservice final : public Handler {
 public:
  explicit myservice(Service& underlying) : underlying(underlying) {}

  // Reports start pending, starts the body, reports running (accepting stop and shutdown), then waits
  // for the body's shutdown signal or a stop or shutdown request (which calls Stop); interrogate is
  // answered with the current status, other requests are logged as "unexpected control request #<code>".
  // Then it reports stop pending and waits for the body. Always returns (false, 0).
  std::pair<bool, uint32_t> Execute(const std::vector<std::string>& args, sync::Chan<ChangeRequest>& requests,
                                    sync::Chan<ServiceStatus>& changes) override;

 private:
  Service& underlying;
};

// Runs `service` to completion: in the console when the process runs in an interactive session,
// otherwise under the service manager. Logs "starting <name> service", then "<name> service stopped" or
// "<name> service failed: <error>" (and returns that error, e.g. when the process was not started by the
// service manager). Blocks the calling thread until the body has ended.
Status Run(Service& service);

}  // namespace corvantis::base::svc
