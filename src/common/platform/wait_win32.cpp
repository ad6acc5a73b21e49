// Waiting on Windows: one WaitForMultipleObjects on the event of the read kept in flight on the pipe's
// read end (pipe_win32.h), the process handle and the wake-up's event object. Only the read end of a
// pipe NewPipe created can be waited on: a descriptor wrapped by hand is not overlapped, and a wait on
// it fails at once (EINVAL).
#include "common/platform/wait.h"

#include <algorithm>
#include <cerrno>

#include "common/platform/pipe_win32.h"
#include "common/platform/win32_calls.h"

namespace corvantis::platform {

// The handles behind the objects WaitReady is given, held the way their own calls hold them.
class WaitAccess {
 public:
  static int Acquire(PipeEnd& end) { return end.acquire(); }
  static void Release(PipeEnd& end) { end.release(); }
  static ReadAhead* Ahead(PipeEnd& end) { return end.ahead_.get(); }
  static HANDLE ProcessHandle(const Process& child) { return static_cast<HANDLE>(child.handle_); }
  static HANDLE Event(const Wakeup& wake) { return reinterpret_cast<HANDLE>(wake.handle_); }
};

std::expected<std::unique_ptr<Wakeup>, Error> Wakeup::New() {
  HANDLE event = CreateEventW(nullptr, /*bManualReset=*/TRUE, /*bInitialState=*/FALSE, nullptr);
  if (event == nullptr) return Fail(win32::SysError("event", GetLastError()));
  return std::unique_ptr<Wakeup>(new Wakeup(reinterpret_cast<std::intptr_t>(event)));
}

Wakeup::~Wakeup() { CloseHandle(reinterpret_cast<HANDLE>(handle_)); }

void Wakeup::Raise() { SetEvent(reinterpret_cast<HANDLE>(handle_)); }

bool Wakeup::Take() {
  const HANDLE event = reinterpret_cast<HANDLE>(handle_);
  // Only the waiting task takes it, so nobody lowers it between the look and the reset; a Raise in
  // between is taken with it, as the event counter's read takes every raise before it.
  if (WaitForSingleObject(event, 0) != WAIT_OBJECT_0) return false;
  ResetEvent(event);
  return true;
}

namespace {

DWORD Millis(std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point until) {
  if (until == std::chrono::steady_clock::time_point::max()) return INFINITE;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      std::max(until - now, std::chrono::steady_clock::duration::zero()));
  return static_cast<DWORD>(std::min<int64_t>(left.count(), INFINITE - 1));
}

}  // namespace

std::expected<Readiness, Error> WaitReady(const WaitSet& what,
                                          std::chrono::steady_clock::time_point deadline) {
  Readiness ready;
  int outputFd = -1;
  HANDLE output = nullptr;
  ReadAhead* ahead = nullptr;
  if (what.Output) {
    outputFd = WaitAccess::Acquire(*what.Output);
    if (outputFd < 0) {
      ready.Output = true;  // closed: a Read fails at once
    } else if (ahead = WaitAccess::Ahead(*what.Output); ahead == nullptr) {
      WaitAccess::Release(*what.Output);
      return Fail(Error("wait: " + ErrnoText(EINVAL), ErrorKind::kGeneric, EINVAL));
    } else {
      output = win32::HandleOf(outputFd);
    }
  }

  std::expected<Readiness, Error> result = ready;
  for (;;) {
    HANDLE handles[3];
    DWORD count = 0;
    int readAt = -1, childAt = -1, wakeAt = -1;
    if (output != nullptr && !ready.Output) {
      if (HANDLE event = ahead->Arm(output); event == nullptr) {
        ready.Output = true;
      } else {
        readAt = static_cast<int>(count);
        handles[count++] = event;
      }
    }
    if (what.Child && !ready.Child) {
      childAt = static_cast<int>(count);
      handles[count++] = WaitAccess::ProcessHandle(*what.Child);
    }
    if (what.Wake && !ready.Woken) {
      wakeAt = static_cast<int>(count);
      handles[count++] = WaitAccess::Event(*what.Wake);
    }

    const auto now = std::chrono::steady_clock::now();
    // Something known ready already: only look at the rest, without waiting.
    auto until = ready.Any() ? now : deadline;
    DWORD rc = WAIT_TIMEOUT;
    if (count == 0) {
      Sleep(Millis(now, until));  // nothing to wait for but the deadline
    } else {
      rc = WaitForMultipleObjects(count, handles, FALSE, Millis(now, until));
    }
    if (rc == WAIT_FAILED) {
      result = Fail(win32::SysError("wait", GetLastError()));
      break;
    }
    // One signalled handle is reported at a time: the others are looked at without waiting.
    for (DWORD i = 0; i < count; ++i) {
      const bool hit = (rc == WAIT_OBJECT_0 + i) || WaitForSingleObject(handles[i], 0) == WAIT_OBJECT_0;
      if (!hit) continue;
      // A completed read that brought nothing is armed again by the next round.
      if (static_cast<int>(i) == readAt) ready.Output = ahead->Arm(output) == nullptr;
      if (static_cast<int>(i) == childAt) ready.Child = true;
      if (static_cast<int>(i) == wakeAt) ready.Woken = true;
    }
    if (ready.Any() || std::chrono::steady_clock::now() >= deadline) {
      result = ready;
      break;
    }
  }
  if (outputFd >= 0) WaitAccess::Release(*what.Output);
  return result;
}

}  // namespace corvantis::platform
