#include "support/threads.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace corvantis::testsupport {

int CountThreadsNamed(std::string_view prefix) {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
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
