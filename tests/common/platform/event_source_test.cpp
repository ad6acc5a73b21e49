// The event-log writer over a registered event source. The system's write of one event is injected:
// under Wine the system's event log takes every event and keeps none, so what reaches the write is what
// is checked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/platform/service.h"

namespace corvantis::platform {
namespace {

struct Written {
  std::string source;
  EventType type;
  uint32_t id;
  std::string message;
  bool operator==(const Written&) const = default;
};

// A report function that keeps each event it is handed, and fails with `failure` when that is set.
struct Recorder {
  std::vector<Written> events;
  std::string failure;
  ReportEventFn Fn() {
    return [this](const EventRecord& e) -> Status {
      events.push_back({std::string(e.source), e.type, e.id, std::string(e.message)});
      if (!failure.empty()) return Fail(failure);
      return {};
    };
  }
};

TEST(EventSourceWriter, EachWriteIsOneEventOfItsTypeFromTheSource) {
  Recorder recorder;
  auto writer = NewEventSourceWriter("Corvantisbase", recorder.Fn());
  using Write = Status (EventLogWriter::*)(uint32_t, std::string_view);
  const struct {
    Write write;
    uint32_t id;
    std::string message;
    EventType type;
    uint16_t systemValue;  // the event log's own number for the type
  } cases[] = {
      {&EventLogWriter::Info, 0, "starting base service", EventType::kInformation, 4},
      {&EventLogWriter::Warning, 7, "Unable to execute C:\\x.exe will use default", EventType::kWarning, 2},
      {&EventLogWriter::Error, 4294967295u, "", EventType::kError, 1},
      {&EventLogWriter::Info, 1, "Gr\u00fc\u00dfe \u20ac", EventType::kInformation, 4},
  };
  std::vector<Written> want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_TRUE(((*writer).*c.write)(c.id, c.message));
    EXPECT_EQ(static_cast<uint16_t>(c.type), c.systemValue);
    want.push_back({"Corvantisbase", c.type, c.id, c.message});
  }
  EXPECT_EQ(recorder.events, want);
}

TEST(EventSourceWriter, AFailedReportIsTheWritesError) {
  Recorder recorder;
  recorder.failure = "ReportEvent: access denied";
  auto writer = NewEventSourceWriter("Corvantisconfig", recorder.Fn());
  auto wrote = writer->Warning(0, "careful");
  ASSERT_FALSE(wrote.has_value());
  EXPECT_EQ(wrote.error().text(), "ReportEvent: access denied");
  EXPECT_EQ(recorder.events, (std::vector<Written>{{"Corvantisconfig", EventType::kWarning, 0, "careful"}}));
}

#if defined(_WIN32)
// The system's own event log: the source registers on the local machine, also when it is named, and
// takes events of each type (under Wine it keeps none of them, which no test here can see).
TEST(SystemEventLog, TheSourceRegistersAndTakesEvents) {
  for (const char* host : {"", "localhost", "127.0.0.1"}) {
    SCOPED_TRACE(host);
    auto opened = OpenEventLog(host, "Corvantisbase");
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EventLogWriter* writer = *opened;  // kept for the process's life, as the log package keeps it
    EXPECT_TRUE(writer->Info(0, "information"));
    EXPECT_TRUE(writer->Warning(0, "warning"));
    EXPECT_TRUE(writer->Error(0, "error"));
  }
}
#endif

}  // namespace
}  // namespace corvantis::platform
