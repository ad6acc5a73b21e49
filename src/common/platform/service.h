// The service host's view of the process: is it run by the service manager or from a console, how a
// run in service mode reports its states to the service manager and receives its control requests, and
// the platform event log it writes events to.
//
// States, accept flags and control codes have the service control manager's values on both platforms:
// states stopped 1, start pending 2, stop pending 3, running 4; accept flags stop 1, shutdown 4; controls
// stop 1, pause 2, interrogate 4, shutdown 5.
//
// On Windows a service runs under the service control manager: RunService connects to it with the
// control dispatcher of a service of its own process (StartServiceCtrlDispatcherW), which calls the
// service's main on a thread of the dispatcher's; the main registers the control handler
// (RegisterServiceCtrlHandlerExW) and reports its states with SetServiceStatus. A process runs as a
// service when its window station is not visible (a console's is); the dispatcher must not be started
// from a console, where it fails (under Wine only after 10 s).
//
// On POSIX the service manager is systemd: a process it starts has INVOCATION_ID in its environment; any
// other start is an interactive session. A service reports its states with the manager's notification
// protocol: one datagram per report ("READY=1", "STOPPING=1", "STATUS=...", "WATCHDOG=1") to the
// AF_UNIX socket named by NOTIFY_SOCKET, a path or, starting with "@", a name in the abstract namespace.
// The protocol is spoken here directly rather than through the manager's client library, which this
// process then need not load for it. The manager sends no control requests: stop and shutdown reach the
// program as the terminate signal.
//
// The event log is where a service writes information, warning and error events.
//
// On Windows it is the system's event log: an event source registered on the local machine or a named
// host (RegisterEventSourceW), each event one ReportEventW with the message as its one string.
//
// On POSIX the event log is the systemd journal; each event carries the event source name as
// SYSLOG_IDENTIFIER, its priority (information 6, warning 4, error 3) as PRIORITY and its event id as
// EVENT_ID. Only the local machine's log can be opened: a remote host is refused. The journal's native
// protocol is spoken here directly, as the notifications are: one datagram per event to the journal's
// socket, one "KEY=value\n" field after another; a value holding a line feed is sent in the binary
// form (KEY, line feed, its length as 64-bit little-endian, the value, line feed). An event too large
// for one datagram is written to a sealed memory file whose descriptor is sent instead. While no
// journal listens (its socket does not exist), events are dropped without an error.
// A writer is created once and never destroyed; its operations may be called from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"

namespace corvantis::platform {

// True when the process runs in an interactive (console) session rather than as a service.
std::expected<bool, Error> IsInteractiveSession();

// What a run in service mode reports to the service manager. Report is called by one task at a time,
// Ping by another (the watchdog's).
class ServiceSession {
 public:
  virtual ~ServiceSession() = default;
  // Reports the service's state and the controls it accepts (the values above).
  virtual Status Report(uint32_t state, uint32_t accepts) = 0;
  // How often the manager wants to hear that the service is alive (through Ping); nothing when it does
  // not ask.
  virtual std::optional<std::chrono::microseconds> PingInterval() const = 0;
  virtual Status Ping() = 0;
};

// The body of a run in service mode: called once, with the start arguments (the service's name first)
// and the session; returns the service's exit (service-specific exit code flag, exit code).
using ServiceMain =
    std::function<std::pair<bool, uint32_t>(const std::vector<std::string>& args, ServiceSession& session)>;

// Receives each control request's code, also of requests the service does not accept. On Windows it is
// called on the dispatcher's thread, which the manager waits for: it must hand the request on without
// blocking.
using ServiceControlHandler = std::function<void(uint32_t control)>;

// Runs the service `name` of this process under the service manager: `main` runs (on Windows on the
// dispatcher's service thread, on POSIX on the calling thread) while control requests reach `onControl`;
// once `main` has returned its exit is reported with the state stopped (on POSIX the manager sees the
// process end instead), and RunService returns. Blocks the calling thread until then. Fails without
// calling `main` when the process cannot reach the service manager: on Windows when the control
// dispatcher cannot connect ("service control dispatcher: the process was not started by the service
// control manager (error 1063)"), on POSIX when NOTIFY_SOCKET is unset or malformed or nothing receives
// at that name ("notify socket /run/x: connect: connection refused").
Status RunService(const std::string& name, const ServiceMain& main, ServiceControlHandler onControl);

// Hands `control` to the control handler of the service this process runs, the way the service manager
// delivers it (on Windows through the very handler function registered with the manager): for requests
// the manager cannot send where the program runs (shutdown under Wine) and for tests. False when no
// service runs in this process.
bool DeliverServiceControl(uint32_t control);

// A writer to the event log (see above).
class EventLogWriter {
 public:
  virtual ~EventLogWriter() = default;
  virtual Status Info(uint32_t eventId, std::string_view message) = 0;
  virtual Status Warning(uint32_t eventId, std::string_view message) = 0;
  virtual Status Error(uint32_t eventId, std::string_view message) = 0;
};

// Opens the event source `source` on `host` (the local machine when empty).
std::expected<EventLogWriter*, corvantis::Error> OpenEventLog(std::string_view host, std::string_view source);

// Event types of the system's event log, with its values.
enum class EventType : uint16_t { kError = 1, kWarning = 2, kInformation = 4 };

// One event as the system's event log receives it from a registered source.
struct EventRecord {
  std::string_view source;
  EventType type = EventType::kInformation;
  uint32_t id = 0;
  std::string_view message;
};

// Writes one event: on Windows the system's ReportEventW with the handle of the registered source.
using ReportEventFn = std::function<Status(const EventRecord&)>;

// A writer of events from `source` through `report` (OpenEventLog's on Windows reports through the
// registered source; tests hand in a function of their own). Information, warning and error events
// have the types of EventType; a failed report is the write's error. The caller owns it.
std::unique_ptr<EventLogWriter> NewEventSourceWriter(std::string source, ReportEventFn report);

// Where the journal receives events.
inline constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";

// A writer of events from `source` to the journal whose socket is at `socketPath` (OpenEventLog's on
// POSIX is kJournalSocket; tests listen on a socket of their own). The caller owns it.
std::unique_ptr<EventLogWriter> NewJournalWriter(std::string socketPath, std::string source);

}  // namespace corvantis::platform
