// The service host's view of the process: is it run by the service manager or from a console, how it
// reports its states to the service manager, and the platform event log it writes events to.
//
// On this platform the service manager is systemd: a process it starts has INVOCATION_ID in its
// environment; any other start is an interactive session. A service reports its states with the
// manager's notification protocol: one datagram per report ("READY=1", "STOPPING=1", "STATUS=...",
// "WATCHDOG=1") to the AF_UNIX socket named by NOTIFY_SOCKET, a path or, starting with "@", a name in
// the abstract namespace. The protocol is spoken here directly rather than through the manager's client
// library, which this process then need not load for it.
//
// The event log is where a service writes information, warning and error events.
//
// On this platform the event log is the systemd journal; each event carries the event source name as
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
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace corvantis::platform {

// True when the process runs in an interactive (console) session rather than as a service.
std::expected<bool, Error> IsInteractiveSession();

// A connected datagram socket to the service manager's notification socket. Created by the service
// host; Notify may be called from any task (each report is one send).
class ServiceNotifier {
 public:
  // Connects to the socket NOTIFY_SOCKET names. Fails when the variable is unset or malformed, or when
  // nothing receives at that name ("notify socket /run/x: connect: connection refused").
  static std::expected<std::unique_ptr<ServiceNotifier>, Error> Open();

  ~ServiceNotifier();
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // Sends one report, e.g. "READY=1".
  Status Notify(std::string_view state);

 private:
  explicit ServiceNotifier(int fd) : fd_(fd) {}
  const int fd_;
};

// The interval at which a service must report "WATCHDOG=1": half the time-out the manager set in
// WATCHDOG_USEC, or nothing when no watchdog is set for this process (WATCHDOG_PID, when set, names it).
std::optional<std::chrono::microseconds> WatchdogPingInterval();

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

// Where the journal receives events.
inline constexpr std::string_view kJournalSocket = "/run/systemd/journal/socket";

// A writer of events from `source` to the journal whose socket is at `socketPath` (OpenEventLog's is
// kJournalSocket; tests listen on a socket of their own). The caller owns it.
std::unique_ptr<EventLogWriter> NewJournalWriter(std::string socketPath, std::string source);

}  // namespace corvantis::platform
