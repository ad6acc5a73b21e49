// Console signals on Windows: one console control handler stands for the shutdown signals. Ctrl+C is
// the interrupt; Ctrl+Break, closing the console, logging off and shutting down are the terminate
// request. The system calls the handler on a thread of its own, which forwards the event to the route
// (the forwarding task of the POSIX side); a broken pipe is an error value on Windows in any case.
//
// A process that runs as a service (or under one, as the agent under the base service) is sent the
// logoff event whenever any user logs off: it is no request to stop such a process, so there the
// handler takes it and does nothing. The system's shutdown still stops it.
//
// The terminate request of another process (Process::Terminate) comes through this process's terminate
// event as well (win32::TerminateEventName): from the first route on, the task "terminate-event" waits
// on it and handles each request as Ctrl+Break, so it reaches a process without a console too.
#include "common/platform/signals.h"

#include <mutex>
#include <thread>
#include <utility>

#include "common/platform/process.h"
#include "common/platform/service.h"
#include "common/platform/win32_calls.h"
#include "common/sync/mutex.h"

namespace corvantis::platform {

namespace {

struct Router {
  sync::Mutex mu;
  std::function<void(ShutdownSignal)> deliver GUARDED_BY(mu);  // empty: no route
  bool interrupt GUARDED_BY(mu) = false;                       // the routed signals
  bool terminate GUARDED_BY(mu) = false;
};

Router& TheRouter() {
  static Router* router = new Router();
  return *router;
}

// Whether this process runs without a visible window station, as a service and what it starts do; looked
// up once (the station does not change), and taken for a console when it cannot be told.
bool RunsAsService() {
  static const bool service = [] {
    auto interactive = IsInteractiveSession();
    return interactive && !*interactive;
  }();
  return service;
}

BOOL WINAPI OnConsoleEvent(DWORD event) { return HandleConsoleEvent(event, RunsAsService()) ? TRUE : FALSE; }

}  // namespace

bool HandleConsoleEvent(uint32_t event, bool asService) {
  if (event == CTRL_LOGOFF_EVENT && asService) return true;
  const ShutdownSignal s = event == CTRL_C_EVENT ? ShutdownSignal::kInterrupt : ShutdownSignal::kTerminate;
  Router& r = TheRouter();
  sync::MutexLock lock(r.mu);
  const bool routed = s == ShutdownSignal::kInterrupt ? r.interrupt : r.terminate;
  if (!r.deliver || !routed) return false;  // the system's default: the process ends
  r.deliver(s);
  return true;
}

namespace {

// Creates this process's terminate event (or opens the one a request made already, which is then set)
// and starts the task that waits on it; once per process, never stopped.
void WatchTerminateEvent() {
  static const bool started = [] {
    HANDLE event =
        CreateEventW(nullptr, FALSE, FALSE, win32::TerminateEventName(GetCurrentProcessId()).c_str());
    if (event == nullptr) return false;
    std::thread([event] {
      SetCurrentThreadName("terminate-event");
      while (WaitForSingleObject(event, INFINITE) == WAIT_OBJECT_0) {
        RaiseShutdownSignal(ShutdownSignal::kTerminate);
      }
    }).detach();
    return true;
  }();
  (void)started;
}

}  // namespace

std::string SignalName(ShutdownSignal s) {
  return s == ShutdownSignal::kInterrupt ? "interrupt" : "terminated";
}

Status RouteSignals(const std::vector<ShutdownSignal>& signals, std::function<void(ShutdownSignal)> deliver) {
  Router& r = TheRouter();
  {
    sync::MutexLock lock(r.mu);
    r.deliver = std::move(deliver);
    for (ShutdownSignal s : signals) (s == ShutdownSignal::kInterrupt ? r.interrupt : r.terminate) = true;
  }
  (void)RunsAsService();  // looked up here rather than on the system's thread at a logoff
  // Ctrl+C may have been disabled for this process by the one that started it: enable it again.
  SetConsoleCtrlHandler(nullptr, FALSE);
  if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE))
    return Fail(win32::SysError("SetConsoleCtrlHandler", GetLastError()));
  WatchTerminateEvent();
  return {};
}

void RestoreDefaultSignals() {
  Router& r = TheRouter();
  SetConsoleCtrlHandler(OnConsoleEvent, FALSE);
  sync::MutexLock lock(r.mu);
  r.deliver = nullptr;
  r.interrupt = r.terminate = false;
}

void IgnoreBrokenPipe() {}

void RaiseShutdownSignal(ShutdownSignal s) {
  if (!OnConsoleEvent(s == ShutdownSignal::kInterrupt ? CTRL_C_EVENT : CTRL_BREAK_EVENT))
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace corvantis::platform
