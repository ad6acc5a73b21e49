#include "tessary/cmd/cmd.h"

namespace corvantis::tessary::cmd {

Status MultiWaitCmd::Start() {
  if (process_) return Fail("already started");
  auto started = platform::Process::Start(options_);
  if (!started) return Fail(started.error());
  process_ = std::move(*started);
  return {};
}

Status MultiWaitCmd::MultiWait() {
  std::lock_guard<std::mutex> lock(waitMutex);
  if (waited) return result;
  waited = true;
  if (!process_) {
    result = Fail("not started");
    return result;
  }
  auto exit = process_->Wait();
  if (!exit) {
    result = Fail(exit.error());
  } else {
    state = *exit;
    if (!exit->Success()) result = Fail(exit->String());
  }
  return result;
}

Status MultiWaitCmd::Kill() {
  if (!process_) return Fail("not started");
  return process_->Kill();
}

std::string MultiWaitCmd::StateString() const {
  if (!process_) return "<not started>";
  std::lock_guard<std::mutex> lock(waitMutex);
  if (state) return state->String();
  return waited ? "<unknown>" : "<running>";  // the wait failed, or nobody has waited yet
}

int MultiWaitCmd::Pid() const { return process_ ? process_->Pid() : 0; }

}  // namespace corvantis::tessary::cmd
