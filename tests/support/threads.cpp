/*
 * Counts and lists this process's threads by name. Each call takes a fresh list from
 * platform::ThreadNames, so two calls can see different threads. WaitThreadsNamed polls
 * CountThreadsNamed every 5 ms until the count matches or the deadline passes.
 */
#include "support/threads.h"

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/process.h"

namespace corvantis::testsupport {

int CountThreadsNamed(std::string_view prefix) {
  int n = 0;
  for (const std::string& name : platform::ThreadNames()) {
    if (name.starts_with(prefix)) ++n;
  }
  return n;
}

int CountNamedThreads(std::string_view except) {
  int n = 0;
  for (const std::string& name : platform::ThreadNames()) {
    // Unnamed threads are never counted. An empty `except` counts every named thread; otherwise
    // any name containing it is left out.
    if (!name.empty() && (except.empty() || !name.contains(except))) ++n;
  }
  return n;
}

std::string NamedThreadsText() {
  std::vector<std::string> names = platform::ThreadNames();
  // Unnamed threads would show up as empty entries between commas.
  std::erase(names, std::string());
  std::sort(names.begin(), names.end());
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

bool WaitThreadsNamed(std::string_view prefix, int n, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (CountThreadsNamed(prefix) != n) {
    // The count is checked before the deadline, so a zero limit still gets one look.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace corvantis::testsupport
