// A child program a test talks to: started with its standard input and output on pipes to the test,
// its output collected by a reader task of its own, so that the test waits for a text with a time limit
// (ordered by what the child writes, never by sleeps). The same on every platform.
//
// The test that holds it owns it; its calls are for that test's thread. The destructor ends a child that
// still runs (it kills it) and waits for the reader.
#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/errors/error.h"
#include "common/platform/descriptors.h"
#include "common/platform/process.h"
#include "common/platform/signals.h"
#include "common/sync/mutex.h"

namespace corvantis::testsupport {

class ChildProcess {
 public:
  // Starts `path` with `args`; a failed start fails the test (and Started() says so).
  ChildProcess(const std::string& path, std::vector<std::string> args);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return process_ != nullptr; }
  platform::Process& process() { return *process_; }

  // Waits until the output holds `text` (true), the output ends, or `limit` passes.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits for the end of the output (up to `limit`), then for the child's end.
  std::expected<platform::ExitState, Error> Wait(std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Ends the child's input.
  void CloseStdin();
  // What the child wrote so far.
  std::string Output() const;
  // How many lines of the output end with ": " + message.
  int Count(const std::string& message) const;

 private:
  void readAll(std::shared_ptr<platform::PipeEnd> out);

  std::unique_ptr<platform::Process> process_;
  std::shared_ptr<platform::PipeEnd> stdin_;
  mutable sync::Mutex mu_;
  std::condition_variable changed_;
  std::string output_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;  // the output has ended
  std::thread reader_;
};

// True when this Windows program runs under Wine.
bool UnderWine();

// Sends process `p` the shutdown signal `s` from outside, as a user or the service manager would: SIGINT
// or SIGTERM on POSIX; on Windows Ctrl+C or Ctrl+Break to the console process group the child leads.
Status SendShutdownSignal(platform::Process& p, platform::ShutdownSignal s);

}  // namespace corvantis::testsupport
