#include "common/platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>
#include <utility>

#include "common/platform/descriptors.h"
#include "common/platform/process.h"
#include "common/sync/mutex.h"

namespace corvantis::platform {
namespace {

int Number(ShutdownSignal s) { return s == ShutdownSignal::kInterrupt ? SIGINT : SIGTERM; }

// The write end of the self-pipe, read by the handler; set once before any handler is installed.
std::atomic<int> gPipeWrite{-1};

extern "C" void onShutdownSignal(int signo) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(signo);
  // Non-blocking: when the pipe is full the signal is dropped, as a full queue would drop it.
  [[maybe_unused]] ssize_t n = write(gPipeWrite.load(std::memory_order_relaxed), &b, 1);
  errno = saved;
}

// The process-wide routing. Created on first use and never destroyed, like its forwarding task.
struct Router {
  sync::Mutex mu;
  int readFd = -1;                                             // set once before the forwarder starts
  std::function<void(ShutdownSignal)> deliver GUARDED_BY(mu);  // empty: no route

  // Reads every pending signal number; with a route, hands each on.
  void drainHaveLock() REQUIRES(mu) {
    unsigned char buf[64];
    for (;;) {
      const ssize_t n = read(readFd, buf, sizeof buf);
      if (n <= 0) return;  // EAGAIN: nothing more; EINTR: the next poll brings us back
      for (ssize_t i = 0; i < n; ++i) {
        if (!deliver) continue;
        if (buf[i] == SIGINT) deliver(ShutdownSignal::kInterrupt);
        if (buf[i] == SIGTERM) deliver(ShutdownSignal::kTerminate);
      }
    }
  }

  void forward() {
    SetCurrentThreadName("signal-forward");
    for (;;) {
      pollfd p{readFd, POLLIN, 0};
      if (poll(&p, 1, -1) < 0) continue;
      sync::MutexLock lock(mu);
      drainHaveLock();
    }
  }
};

// The router with its pipe and forwarding task, set up on first use.
std::expected<Router*, Error> TheRouter() {
  static std::expected<Router*, Error> router = []() -> std::expected<Router*, Error> {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(PathError("pipe2", "signal pipe", errno));
    auto* r = new Router();
    r->readFd = fds[0];
    gPipeWrite.store(fds[1], std::memory_order_relaxed);
    std::thread([r] { r->forward(); }).detach();
    return r;
  }();
  return router;
}

void SetHandler(int signo, void (*handler)(int)) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(signo, &sa, nullptr);
}

}  // namespace

std::string SignalName(ShutdownSignal s) {
  return s == ShutdownSignal::kInterrupt ? "interrupt" : "terminated";
}

Status RouteSignals(const std::vector<ShutdownSignal>& signals, std::function<void(ShutdownSignal)> deliver) {
  auto router = TheRouter();
  if (!router) return Fail(router.error());
  Router* r = *router;
  sync::MutexLock lock(r->mu);
  r->deliver = std::move(deliver);
  for (ShutdownSignal s : signals) SetHandler(Number(s), onShutdownSignal);
  return {};
}

void RestoreDefaultSignals() {
  auto router = TheRouter();
  if (!router) return;  // nothing was ever routed
  Router* r = *router;
  sync::MutexLock lock(r->mu);
  SetHandler(SIGINT, SIG_DFL);
  SetHandler(SIGTERM, SIG_DFL);
  r->deliver = nullptr;
  r->drainHaveLock();
}

void RaiseShutdownSignal(ShutdownSignal s) { (void)::kill(getpid(), Number(s)); }

void IgnoreBrokenPipe() { SetHandler(SIGPIPE, SIG_IGN); }

}  // namespace corvantis::platform
