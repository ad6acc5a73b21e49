/*
 * Starts the child with its standard input and output on two pipes, then a reader thread appends
 * everything the child writes to `output_` under `mu_` and wakes `changed_`. WaitForOutput, Wait,
 * Output and Count all read that shared state under the same lock. Once the output ends, `ended_`
 * stays true. The destructor's order matters: it closes the input, ends the process so the output
 * pipe closes, and only then joins the reader.
 */
#include "support/child_process.h"

#include <gtest/gtest.h>
#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#endif

#include <cerrno>
#include <utility>

namespace corvantis::testsupport {

ChildProcess::ChildProcess(const std::string& path, std::vector<std::string> args) {
  auto in = platform::NewPipe();
  auto out = platform::NewPipe();
  if (!in || !out) {
    // On this early return `process_` stays null, so Started() is false and Wait reports "not
    // started".
    ADD_FAILURE() << "pipes for " << path << ": " << (in ? out.error() : in.error()).text();
    return;
  }
  auto started = platform::Process::Start(
      {.Path = path, .Args = std::move(args), .Stdin = in->Read->Fd(), .Stdout = out->Write->Fd()});
  // The child holds its own copies now: the output ends when the child's copy closes.
  (void)in->Read->Close();
  (void)out->Write->Close();
  if (!started) {
    ADD_FAILURE() << started.error().text();
    return;
  }
  process_ = std::move(*started);
  stdin_ = in->Write;
  // The thread captures `this`, so the destructor must join it before the members it touches are
  // destroyed.
  reader_ = std::thread([this, end = out->Read] { readAll(end); });
}

ChildProcess::~ChildProcess() {
  if (stdin_) (void)stdin_->Close();
  process_.reset();  // kills a child that still runs; its output then ends
  // The join returns only once the reader has seen the output end, which resetting the process
  // above brings about.
  if (reader_.joinable()) reader_.join();
}

void ChildProcess::readAll(std::shared_ptr<platform::PipeEnd> out) {
  char buf[4096];
  for (;;) {
    auto n = out->Read(buf, sizeof buf);
    sync::MutexLock lock(mu_);
    // A failed read and a zero-byte read both count as the end of the output.
    if (!n || *n == 0) {
      ended_ = true;
      changed_.notify_all();
      return;
    }
    output_.append(buf, *n);
    changed_.notify_all();
  }
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  sync::MutexLock lock(mu_);
  return changed_.wait_for(lock.Native(), limit, [&]() REQUIRES(mu_) {
    // Returning on `ended_` keeps a child that exits without the text from holding the test for
    // the whole limit.
    return output_.find(text) != std::string::npos || ended_;
  }) && output_.find(text) != std::string::npos;
}

std::expected<platform::ExitState, Error> ChildProcess::Wait(std::chrono::milliseconds limit) {
  if (!process_) return std::unexpected(Error("not started"));
  {
    sync::MutexLock lock(mu_);
    // Waiting for the end of the output first means all of it has been collected before the exit
    // state is returned.
    if (!changed_.wait_for(lock.Native(), limit, [&]() REQUIRES(mu_) { return ended_; })) {
      return std::unexpected(Error("the output did not end within the limit"));
    }
  }
  return process_->Wait();
}

void ChildProcess::CloseStdin() {
  if (stdin_) (void)stdin_->Close();
}

std::string ChildProcess::Output() const {
  sync::MutexLock lock(mu_);
  return output_;
}

int ChildProcess::Count(const std::string& message) const {
  sync::MutexLock lock(mu_);
  int n = 0;
  // For example, with message "ready" and output "a: ready\nb: ready\n", two matches give 2. A
  // last line without its line end is not counted.
  for (size_t at = 0; (at = output_.find(": " + message + "\n", at)) != std::string::npos; ++at) ++n;
  return n;
}

#if defined(_WIN32)
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

Status SendShutdownSignal(platform::Process& p, platform::ShutdownSignal s) {
  if (s == platform::ShutdownSignal::kTerminate) return p.Terminate();
  // Any signal other than kTerminate sends CTRL_C_EVENT, using the child's pid as the process
  // group id.
  if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, static_cast<DWORD>(p.Pid())))
    return Fail("GenerateConsoleCtrlEvent: error " + std::to_string(GetLastError()));
  return {};
}
#else
bool UnderWine() { return false; }

Status SendShutdownSignal(platform::Process& p, platform::ShutdownSignal s) {
  // Any signal other than kInterrupt becomes SIGTERM.
  const int sig = s == platform::ShutdownSignal::kInterrupt ? SIGINT : SIGTERM;
  if (::kill(p.Pid(), sig) != 0) return Fail("kill: " + platform::ErrnoText(errno));
  return {};
}
#endif

}  // namespace corvantis::testsupport
