// The platform event log: where a service writes information, warning and error events.
//
// On this platform the event log is the systemd journal; each event carries the event source name as
// SYSLOG_IDENTIFIER. Only the local machine's log can be opened: a remote host is refused.
// A writer is created once and never destroyed; its operations may be called from any task.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace corvantis::platform {

class EventLogWriter {
 public:
  virtual ~EventLogWriter() = default;
  virtual Status Info(uint32_t eventId, std::string_view message) = 0;
  virtual Status Warning(uint32_t eventId, std::string_view message) = 0;
  virtual Status Error(uint32_t eventId, std::string_view message) = 0;
};

// Opens the event source `source` on `host` (the local machine when empty).
std::expected<EventLogWriter*, corvantis::Error> OpenEventLog(std::string_view host, std::string_view source);

}  // namespace corvantis::platform
