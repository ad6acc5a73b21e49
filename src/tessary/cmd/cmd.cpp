/*
 * Wraps one platform process so that its end is collected once, under waitMutex, and the outcome
 * is replayed to every caller. Ended polls without blocking. Kill, Pid and TakeKilledLeftovers
 * never take the mutex.
 */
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
  sync::MutexLock lock(waitMutex);
  if (waited) return result;
  waited = true;
  if (!process_) {
    result = Fail("not started");
    return result;
  }
  keepHaveLock(process_->Wait());
  return result;
}

bool MultiWaitCmd::Ended() {
  if (!process_ || !waitMutex.try_lock()) return false;  // a waiter is at work; it will see the end
  // Adopts the lock that try_lock took, so it is released on every return.
  sync::MutexLock lock(waitMutex, std::adopt_lock);
  if (waited) return true;
  auto exit = process_->TryWait();
  if (!exit) return false;
  waited = true;
  keepHaveLock(*exit);
  return true;
}

bool MultiWaitCmd::TakeKilledLeftovers() {
  // exchange makes only the first caller see true, even when several callers arrive concurrently.
  return process_ && process_->KilledLeftovers() && !leftoversTaken.exchange(true);
}

// A failed wait keeps no state. A non-zero end keeps both the state and an error result, so
// StateString can still describe it.
void MultiWaitCmd::keepHaveLock(const std::expected<platform::ExitState, Error>& exit) {
  if (!exit) {
    result = Fail(exit.error());
  } else {
    state = *exit;
    if (!exit->Success()) result = Fail(exit->String());
  }
}

Status MultiWaitCmd::Kill() {
  if (!process_) return Fail("not started");
  return process_->Kill();
}

std::string MultiWaitCmd::StateString() const {
  if (!process_) return "<not started>";
  sync::MutexLock lock(waitMutex);
  if (state) return state->String();
  return waited ? "<unknown>" : "<running>";  // the wait failed, or nobody has waited yet
}

int MultiWaitCmd::Pid() const { return process_ ? process_->Pid() : 0; }

}  // namespace corvantis::tessary::cmd
