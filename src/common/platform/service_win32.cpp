// The service host's view on Windows. Whether the process runs as a service is told by its window
// station: a console session's is visible, a service's is not (alike on Windows and under Wine, where
// the session id and the LocalSystem token do not tell them apart). A service connects to the service
// control manager through the control dispatcher of its own process; the event log is the system's,
// through an event source registered on the named host (the local machine when empty).
#include "common/platform/service.h"

#include <fmt/format.h>

#include "common/platform/descriptors.h"
#include "common/platform/win32_calls.h"
#include "common/sync/mutex.h"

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

namespace {

// How long the manager (and sc or net waiting on it) is told to wait for the next report of a pending
// state before it may take the service for hung.
constexpr DWORD kPendingWaitHint = 30000;

// The service this process runs: one at a time, from RunService until the dispatcher returns.
struct Dispatch {
  std::wstring name;
  const ServiceMain* main = nullptr;
  ServiceControlHandler onControl;
  std::optional<Error> failed;  // the control handler could not be registered (under Current's mu)
};

struct Current {
  sync::Mutex mu;
  Dispatch* dispatch GUARDED_BY(mu) = nullptr;
  bool registered GUARDED_BY(mu) = false;  // the control handler is registered with the manager
};
Current& TheCurrent() {
  static Current* const current = new Current();
  return *current;
}

// The control handler the manager calls, on the dispatcher's thread: every request is handed on; an
// interrogation is answered by the manager from the last report, so NO_ERROR suits every code.
DWORD WINAPI handlerEx(DWORD control, DWORD, LPVOID, LPVOID context) {
  static_cast<Dispatch*>(context)->onControl(control);
  return NO_ERROR;
}

class ManagerSession final : public ServiceSession {
 public:
  explicit ManagerSession(SERVICE_STATUS_HANDLE handle) : handle_(handle) {}
  Status Report(uint32_t state, uint32_t accepts) override { return set(state, accepts, NO_ERROR, 0); }
  std::optional<std::chrono::microseconds> PingInterval() const override { return std::nullopt; }
  Status Ping() override { return {}; }

  // The last report: stopped, with the service's exit.
  Status Stopped(bool serviceSpecific, uint32_t code) {
    return serviceSpecific ? set(SERVICE_STOPPED, 0, ERROR_SERVICE_SPECIFIC_ERROR, code)
                           : set(SERVICE_STOPPED, 0, code, 0);
  }

 private:
  Status set(DWORD state, DWORD accepts, DWORD exitCode, DWORD specificCode) {
    const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
    SERVICE_STATUS s{};
    s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    s.dwCurrentState = state;
    s.dwControlsAccepted = accepts;
    s.dwWin32ExitCode = exitCode;
    s.dwServiceSpecificExitCode = specificCode;
    // A pending state counts its reports, so that the manager sees it progress.
    s.dwCheckPoint = pending ? ++checkPoint_ : 0;
    s.dwWaitHint = pending ? kPendingWaitHint : 0;
    if (!SetServiceStatus(handle_, &s)) return Fail(win32::SysError("SetServiceStatus", GetLastError()));
    return {};
  }
  const SERVICE_STATUS_HANDLE handle_;
  DWORD checkPoint_ = 0;  // only the reporting task touches it
};

// The service's main, on the dispatcher's service thread. Registers the control handler first, as the
// manager requires; once the body has returned its exit is reported as stopped, after which the
// dispatcher returns on the thread that started it, and this thread touches nothing of the Dispatch.
void WINAPI serviceMain(DWORD argc, LPWSTR* argv) {
  Current& current = TheCurrent();
  Dispatch* d;
  {
    sync::MutexLock lock(current.mu);
    d = current.dispatch;
  }
  SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(d->name.c_str(), handlerEx, d);
  const DWORD registerCode = handle == nullptr ? GetLastError() : ERROR_SUCCESS;
  {
    sync::MutexLock lock(current.mu);
    if (handle == nullptr) {
      d->failed = win32::SysError("RegisterServiceCtrlHandlerEx", registerCode);
      return;
    }
    current.registered = true;
  }
  std::vector<std::string> args;
  for (DWORD i = 0; i < argc; ++i) args.push_back(win32::Narrow(argv[i]));
  if (args.empty()) args.push_back(win32::Narrow(d->name));
  ManagerSession session(handle);
  auto [serviceSpecific, code] = (*d->main)(args, session);
  {
    sync::MutexLock lock(current.mu);
    current.registered = false;
  }
  (void)session.Stopped(serviceSpecific, code);  // nothing is left to tell of a failure
}

Error DispatcherError(DWORD code) {
  if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
    return Error(
        fmt::format("service control dispatcher: the process was not started by the service "
                    "control manager (error {})",
                    code));
  }
  return Error(
      fmt::format("service control dispatcher: {} (error {})", ErrnoText(win32::ErrnoOf(code)), code));
}

}  // namespace

Status RunService(const std::string& name, const ServiceMain& main, ServiceControlHandler onControl) {
  Dispatch d{.name = win32::Wide(name), .main = &main, .onControl = std::move(onControl), .failed = {}};
  Current& current = TheCurrent();
  {
    sync::MutexLock lock(current.mu);
    if (current.dispatch != nullptr) return Fail("service control dispatcher: a service already runs");
    current.dispatch = &d;
  }
  SERVICE_TABLE_ENTRYW table[] = {{d.name.data(), serviceMain}, {nullptr, nullptr}};
  const BOOL ran = StartServiceCtrlDispatcherW(table);
  const DWORD code = ran ? ERROR_SUCCESS : GetLastError();
  {
    sync::MutexLock lock(current.mu);
    current.dispatch = nullptr;
    current.registered = false;
  }
  if (!ran) return Fail(DispatcherError(code));
  sync::MutexLock lock(current.mu);
  if (d.failed) return Fail(*d.failed);
  return {};
}

bool DeliverServiceControl(uint32_t control) {
  Current& current = TheCurrent();
  sync::MutexLock lock(current.mu);
  if (current.dispatch == nullptr || !current.registered) return false;
  handlerEx(control, 0, nullptr, current.dispatch);
  return true;
}

namespace {

// The system's write of one event from a registered source: the message is its one string.
Status reportEvent(HANDLE source, const EventRecord& event) {
  const std::wstring text = win32::Wide(event.message);
  const wchar_t* strings[] = {text.c_str()};
  if (!ReportEventW(source, static_cast<WORD>(event.type), 0, event.id, nullptr, 1, 0, strings, nullptr)) {
    return Fail(win32::SysError("ReportEvent", GetLastError()));
  }
  return {};
}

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
  // Created once and kept for the process's life, as the registered source is.
  return NewEventSourceWriter(std::string(source), [h](const EventRecord& e) { return reportEvent(h, e); })
      .release();
}

std::unique_ptr<EventLogWriter> NewJournalWriter(std::string, std::string) {
  return std::make_unique<NoJournal>();
}

}  // namespace corvantis::platform
