#include "support/threads.h"

#include <string>
#include <thread>

#include "common/platform/process.h"

namespace corvantis::testsupport {

int CountThreadsNamed(std::string_view prefix) {
  int n = 0;
  for (const std::string& name : platform::ThreadNames()) {
    if (name.starts_with(prefix)) ++n;
  }
  return n;
}

bool WaitThreadsNamed(std::string_view prefix, int n, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (CountThreadsNamed(prefix) != n) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace corvantis::testsupport
