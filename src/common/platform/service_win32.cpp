// The service host's view on Windows. Whether the process runs as a service is told by its window
// station: a console session's is visible, a service's is not. For now the agent runs in console mode
// only on Windows: the service control manager's dispatcher and its state reports are not wired up, so
// there is no notification socket and no watchdog. The event log is the system's, through an event
// source registered on the named host (the local machine when empty).
#include "common/platform/service.h"

#include <fmt/format.h>

#include <mutex>

#include "common/platform/descriptors.h"
#include "common/platform/win32_calls.h"

// <windows.h> names the wide-character call OpenEventLog; the name here is this layer's.
#undef OpenEventLog

namespace corvantis::platform {

std::expected<bool, Error> IsInteractiveSession() {
  HWINSTA station = GetProcessWindowStation();
  if (station == nullptr) return Fail(win32::SysError("GetProcessWindowStation", GetLastError()));
  USEROBJECTFLAGS flags{};
  if (!GetUserObjectInformationW(station, UOI_FLAGS, &flags, sizeof flags, nullptr)) {
    return Fail(win32::SysError("GetUserObjectInformation", GetLastError()));
  }
  return (flags.dwFlags & WSF_VISIBLE) != 0;
}

std::expected<std::unique_ptr<ServiceNotifier>, Error> ServiceNotifier::Open() {
  return Fail("service notifications: the service control manager reports its own states on this platform");
}

ServiceNotifier::~ServiceNotifier() = default;

Status ServiceNotifier::Notify(std::string_view) {
  return Fail("service notifications: not available on this platform");
}

std::optional<std::chrono::microseconds> WatchdogPingInterval() { return std::nullopt; }

namespace {

class SystemEventLog final : public EventLogWriter {
 public:
  explicit SystemEventLog(HANDLE source) : source_(source) {}
  Status Info(uint32_t eventId, std::string_view message) override {
    return report(EVENTLOG_INFORMATION_TYPE, eventId, message);
  }
  Status Warning(uint32_t eventId, std::string_view message) override {
    return report(EVENTLOG_WARNING_TYPE, eventId, message);
  }
  Status Error(uint32_t eventId, std::string_view message) override {
    return report(EVENTLOG_ERROR_TYPE, eventId, message);
  }

 private:
  Status report(WORD type, uint32_t eventId, std::string_view message) {
    const std::wstring text = win32::Wide(message);
    const wchar_t* strings[] = {text.c_str()};
    if (!ReportEventW(source_, type, 0, eventId, nullptr, 1, 0, strings, nullptr)) {
      return Fail(win32::SysError("ReportEvent", GetLastError()));
    }
    return {};
  }
  const HANDLE source_;
};

// There is no journal on Windows: a writer to one refuses every event.
class NoJournal final : public EventLogWriter {
 public:
  Status Info(uint32_t, std::string_view) override { return refuse(); }
  Status Warning(uint32_t, std::string_view) override { return refuse(); }
  Status Error(uint32_t, std::string_view) override { return refuse(); }

 private:
  static Status refuse() { return Fail("journal: not available on this platform"); }
};

}  // namespace

std::expected<EventLogWriter*, corvantis::Error> OpenEventLog(std::string_view host,
                                                              std::string_view source) {
  const std::wstring wideHost = win32::Wide(host);
  HANDLE h = RegisterEventSourceW(host.empty() ? nullptr : wideHost.c_str(), win32::Wide(source).c_str());
  if (h == nullptr) {
    return Fail(Error(fmt::format("open event log {} on {}: {}", source, host.empty() ? "this machine" : host,
                                  ErrnoText(win32::ErrnoOf(GetLastError())))));
  }
  return new SystemEventLog(h);  // created once and kept for the process's life
}

std::unique_ptr<EventLogWriter> NewJournalWriter(std::string, std::string) {
  return std::make_unique<NoJournal>();
}

}  // namespace corvantis::platform
