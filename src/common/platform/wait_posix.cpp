#include "common/platform/wait.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>

#include "common/platform/posix_calls.h"
#include "common/sync/mutex.h"

namespace corvantis::platform {

using namespace std::chrono_literals;

// The descriptors behind the objects WaitReady is given, held the way their own calls hold them.
class WaitAccess {
 public:
  static int Acquire(PipeEnd& end) { return end.acquire(); }
  static void Release(PipeEnd& end) { end.release(); }
  static int EndFd(const Process& child) { return child.endFd_; }
  // Without reaping: whether the child has ended (or cannot be looked at any more: it has been reaped).
  static bool Ended(Process& child) {
    {
      sync::MutexLock lock(child.mu_);
      if (child.result_) return true;
    }
    siginfo_t info{};
    int rc;
    do {
      rc = ::waitid(P_PID, static_cast<id_t>(child.pid_), &info, WEXITED | WNOWAIT | WNOHANG);
    } while (rc != 0 && errno == EINTR);
    return rc != 0 || info.si_pid != 0;
  }
  static int Fd(const Wakeup& wake) { return static_cast<int>(wake.handle_); }
};

std::expected<std::unique_ptr<Wakeup>, Error> Wakeup::New() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return Fail(posix::SysError("eventfd", errno));
  return std::unique_ptr<Wakeup>(new Wakeup(fd));
}

Wakeup::~Wakeup() { CloseFd(static_cast<int>(handle_)); }

void Wakeup::Raise() {
  const uint64_t one = 1;
  // EAGAIN only when the counter is full, which is raised enough.
  while (::write(static_cast<int>(handle_), &one, sizeof one) < 0 && errno == EINTR) {
  }
}

bool Wakeup::Take() {
  uint64_t count = 0;
  ssize_t n;
  do {
    n = ::read(static_cast<int>(handle_), &count, sizeof count);
  } while (n < 0 && errno == EINTR);
  return n == static_cast<ssize_t>(sizeof count) && count > 0;
}

namespace {

// How often a child without an end descriptor is looked at.
constexpr auto kChildLook = 5ms;

}  // namespace

std::expected<Readiness, Error> WaitReady(const WaitSet& what,
                                          std::chrono::steady_clock::time_point deadline) {
  Readiness ready;
  pollfd fds[3];
  nfds_t count = 0;
  int outputAt = -1, childAt = -1, wakeAt = -1;
  int outputFd = -1;
  if (what.Output) {
    outputFd = WaitAccess::Acquire(*what.Output);
    if (outputFd < 0) {
      ready.Output = true;  // closed: a Read fails at once
    } else {
      outputAt = static_cast<int>(count);
      fds[count++] = pollfd{.fd = outputFd, .events = POLLIN, .revents = 0};
    }
  }
  const bool lookAtChild = what.Child && WaitAccess::EndFd(*what.Child) < 0;
  if (what.Child && !lookAtChild) {
    childAt = static_cast<int>(count);
    fds[count++] = pollfd{.fd = WaitAccess::EndFd(*what.Child), .events = POLLIN, .revents = 0};
  }
  if (what.Wake) {
    wakeAt = static_cast<int>(count);
    fds[count++] = pollfd{.fd = WaitAccess::Fd(*what.Wake), .events = POLLIN, .revents = 0};
  }

  std::expected<Readiness, Error> result = ready;
  for (;;) {
    if (lookAtChild && WaitAccess::Ended(*what.Child)) ready.Child = true;
    const auto now = std::chrono::steady_clock::now();
    // Something known ready already: only look at the rest, without waiting.
    auto until = ready.Any() ? now : deadline;
    if (lookAtChild) until = std::min(until, now + kChildLook);
    timespec limit{};
    timespec* timeout = nullptr;
    if (until != std::chrono::steady_clock::time_point::max()) {
      const auto left = std::max<std::chrono::nanoseconds>(until - now, 0ns);
      limit.tv_sec = static_cast<time_t>(left.count() / 1'000'000'000);
      limit.tv_nsec = static_cast<long>(left.count() % 1'000'000'000);
      timeout = &limit;
    }
    const int n = ::ppoll(fds, count, timeout, nullptr);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = Fail(posix::SysError("poll", errno));
      break;
    }
    // Hang-up and error count as ready: the Read reports them.
    const auto hit = [&](int at) { return at >= 0 && fds[at].revents != 0; };
    ready.Output = ready.Output || hit(outputAt);
    ready.Child = ready.Child || hit(childAt);
    ready.Woken = ready.Woken || hit(wakeAt);
    if (ready.Any() || std::chrono::steady_clock::now() >= deadline) {
      result = ready;
      break;
    }
  }
  if (outputFd >= 0) WaitAccess::Release(*what.Output);
  return result;
}

}  // namespace corvantis::platform
