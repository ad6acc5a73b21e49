// Looks at this process's threads by name (the names tasks give themselves).
#pragma once

#include <chrono>
#include <string_view>

namespace corvantis::testsupport {

// Number of threads of this process whose name starts with `prefix`.
int CountThreadsNamed(std::string_view prefix);

// Waits until CountThreadsNamed(prefix) == n or `limit` passes; returns whether it got there.
bool WaitThreadsNamed(std::string_view prefix, int n,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace corvantis::testsupport
