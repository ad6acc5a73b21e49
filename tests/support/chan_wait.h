// Orders a test after a task has blocked on a channel, instead of sleeping and hoping it has.
#pragma once

#include <chrono>
#include <cstddef>
#include <thread>

#include "common/sync/chan.h"

namespace corvantis::testsupport {

// Waits until at least `n` operations (Sends, Recvs, Select cases) are blocked on `ch`, or `limit`
// passes; returns whether it got there.
template <typename T>
bool WaitBlocked(const sync::Chan<T>& ch, size_t n,
                 std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (ch.Blocked() < n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

}  // namespace corvantis::testsupport
