// Waiting for several things at once: a pipe's output, a child's end and a wake-up from another task,
// up to a deadline. This is how one task supervises a child process without a helper task per pipe: it
// waits until the child has written something, or has ended, or someone wants it, or its next timer is
// due, whichever comes first.
//
//   auto wake = Wakeup::New();
//   WaitSet what{.Output = out.get(), .Wake = wake->get()};
//   auto ready = WaitReady(what, nextTick);     // another task: (*wake)->Raise();
//   if (ready && ready->Output) out->Read(...);  // does not block
//
// What counts as ready:
//   - Output (the read end of a pipe): a Read on it would return without waiting, with data, with end
//     of file (0), or with an error (also when the end has been closed). WaitReady reads nothing itself
//     on POSIX. An implementation whose pipes cannot be waited on together with other things (anonymous
//     pipes on Windows) may read ahead: a reader of its own per waited end, or the pipe created as an
//     overlapped named pipe; bytes read ahead are handed out by the following Reads on that end, in
//     order, so a caller cannot tell the difference. A Read after a ready report never blocks.
//   - Child: the process has ended (exited or been killed), whether it has been reaped yet or not.
//     WaitReady never reaps it: Process::Wait does.
//   - Wake: it has been raised and not yet taken. WaitReady does not take it.
// A member left null is never ready. More than one may be ready at once; the result names each.
//
// Deadline: a time of the steady clock; a deadline already past makes WaitReady look without waiting,
// and time_point::max() waits without a limit. An interrupted wait is resumed with the time left.
//
// Thread safety: WaitReady may be called from any task; the objects it is given must stay alive until
// it returns. Closing the waited Output from another task does not end the wait (the end is released
// when the wait returns, as for a Read). Several tasks may wait on one Wakeup, though each is meant for
// one waiting task; Raise may be called from any task at any time, also from within a lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>

#include "common/errors/error.h"
#include "common/platform/descriptors.h"
#include "common/platform/process.h"

namespace corvantis::platform {

// A flag that one task waits for and others raise: an event counter on Linux, an event object on
// Windows. Level-triggered: it stays raised until Take.
class Wakeup {
 public:
  // Fails only when the system has no descriptor (handle) left.
  static std::expected<std::unique_ptr<Wakeup>, Error> New();

  ~Wakeup();
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  // Raises it; never blocks. Raising it again before Take changes nothing.
  void Raise();
  // Lowers it: true when it had been raised since the last Take.
  bool Take();

 private:
  friend class WaitAccess;
  explicit Wakeup(std::intptr_t handle) : handle_(handle) {}
  // The system's object: an event counter's descriptor on Linux, an event object's HANDLE on Windows.
  const std::intptr_t handle_;
};

// What to wait for (see above); null members are left out.
struct WaitSet {
  PipeEnd* Output = nullptr;
  Process* Child = nullptr;
  Wakeup* Wake = nullptr;
};

// Which members of a WaitSet are ready; none when the deadline passed first.
struct Readiness {
  bool Output = false;
  bool Child = false;
  bool Woken = false;

  bool Any() const { return Output || Child || Woken; }
};

// Waits until a member of `what` is ready or `deadline` passes (see above). An error only when the
// system cannot wait at all, and on Windows for an Output that is not the read end of a pipe NewPipe
// created (only those are overlapped, see descriptors.h): EINVAL.
std::expected<Readiness, Error> WaitReady(const WaitSet& what,
                                          std::chrono::steady_clock::time_point deadline);

}  // namespace corvantis::platform
