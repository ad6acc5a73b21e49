// The event-log writer over a registered event source, the same on both platforms; only the system's
// write of one event (ReportEventFn) is the platform's.
#include "common/platform/service.h"

#include <utility>

namespace corvantis::platform {
namespace {

class EventSourceWriter final : public EventLogWriter {
 public:
  EventSourceWriter(std::string source, ReportEventFn report)
      : source_(std::move(source)), report_(std::move(report)) {}
  Status Info(uint32_t id, std::string_view m) override { return write(EventType::kInformation, id, m); }
  Status Warning(uint32_t id, std::string_view m) override { return write(EventType::kWarning, id, m); }
  Status Error(uint32_t id, std::string_view m) override { return write(EventType::kError, id, m); }

 private:
  Status write(EventType type, uint32_t id, std::string_view message) {
    return report_(EventRecord{.source = source_, .type = type, .id = id, .message = message});
  }
  const std::string source_;
  const ReportEventFn report_;
};

}  // namespace

std::unique_ptr<EventLogWriter> NewEventSourceWriter(std::string source, ReportEventFn report) {
  return std::make_unique<EventSourceWriter>(std::move(source), std::move(report));
}

}  // namespace corvantis::platform
