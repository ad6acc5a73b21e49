// A child process for the shutdown-signal watcher tests. It logs to standard output at trace level,
// starts the watcher with a stop operation that counts its calls, and then, by its first argument:
//   signal  waits for the stop, reports the number of stop calls and exits 0 by returning from main;
//   kill    raises the kill signal itself, then as "signal";
//   stay    waits for the stop, then keeps running until its standard input ends;
//   pipe    writes to a pipe without a reader and reports whether the write failed with EPIPE;
//   raise-at-once       sends itself the terminate signal as soon as the watcher has been started, then
//                       as "signal";
//   raise-before-watch  routes the signals, sends itself the terminate signal, and only then starts the
//                       watcher; then as "signal".
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>

#include "common/bootstrap/signals.h"
#include "common/log/log.h"
#include "common/platform/descriptors.h"
#include "common/platform/signals.h"
#include "common/sync/signal.h"

using namespace corvantis;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!log::InitWriter(log::FdSink(1), "config", 6)) return 3;
  auto kill = std::make_shared<sync::Signal>();
  auto stopped = std::make_shared<sync::Signal>();
  auto stopCalls = std::make_shared<std::atomic<int>>(0);
  if (mode == "raise-before-watch") {
    if (!bootstrap::RouteShutdownSignals()) return 5;
    platform::RaiseShutdownSignal(platform::ShutdownSignal::kTerminate);
  }
  bootstrap::GoRetryWatchShutdownSignals(kill, [stopped, stopCalls] {
    stopCalls->fetch_add(1);
    log::Info().Println("Stop called");
    stopped->Raise();
  });
  if (mode == "raise-at-once") platform::RaiseShutdownSignal(platform::ShutdownSignal::kTerminate);
  if (mode == "pipe") {
    auto pipe = platform::NewPipe();
    if (!pipe) return 4;
    (void)pipe->Read->Close();
    const Status wrote = pipe->Write->WriteAll("x");
    const bool epipe = !wrote && wrote.error().sysErrno() == EPIPE;
    log::Info().Println("Write to a closed pipe failed with EPIPE:", epipe);
    return 0;
  }
  if (mode == "kill") kill->Raise();
  stopped->Wait();
  if (mode == "stay") {
    log::Info().Println("Staying until standard input ends");
    while (std::fgetc(stdin) != EOF) {
    }
  }
  log::Info().Println("Exiting after stop calls:", stopCalls->load());
  return 0;
}
