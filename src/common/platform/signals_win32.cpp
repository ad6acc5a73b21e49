// Console signals on Windows: one console control handler stands for the shutdown signals. Ctrl+C is
// the interrupt; Ctrl+Break, closing the console, logging off and shutting down are the terminate
// request. The system calls the handler on a thread of its own, which forwards the event to the route
// (the forwarding task of the POSIX side); a broken pipe is an error value on Windows in any case.
#include "common/platform/signals.h"

#include <mutex>
#include <utility>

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

BOOL WINAPI OnConsoleEvent(DWORD event) {
  const ShutdownSignal s = event == CTRL_C_EVENT ? ShutdownSignal::kInterrupt : ShutdownSignal::kTerminate;
  Router& r = TheRouter();
  sync::MutexLock lock(r.mu);
  const bool routed = s == ShutdownSignal::kInterrupt ? r.interrupt : r.terminate;
  if (!r.deliver || !routed) return FALSE;  // the system's default: the process ends
  r.deliver(s);
  return TRUE;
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
  // Ctrl+C may have been disabled for this process by the one that started it: enable it again.
  SetConsoleCtrlHandler(nullptr, FALSE);
  if (!SetConsoleCtrlHandler(OnConsoleEvent, TRUE))
    return Fail(win32::SysError("SetConsoleCtrlHandler", GetLastError()));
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

void win32::RaiseTerminate() { RaiseShutdownSignal(ShutdownSignal::kTerminate); }

}  // namespace corvantis::platform
