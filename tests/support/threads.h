// Looks at this process's threads by name (the names tasks give themselves).
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace corvantis::testsupport {

// Number of threads of this process whose name starts with `prefix`.
int CountThreadsNamed(std::string_view prefix);

// Number of this process's threads that have a name (tasks name themselves when they start), leaving
// out those whose name contains `except` when that is not empty; from one look at the threads.
int CountNamedThreads(std::string_view except = {});

// The names of this process's named threads, sorted and comma-separated: for failure messages.
std::string NamedThreadsText();

// Waits until CountThreadsNamed(prefix) == n or `limit` passes; returns whether it got there.
bool WaitThreadsNamed(std::string_view prefix, int n,
                      std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace corvantis::testsupport
