/*
 * Captures up to 64 return addresses with backtrace and joins their symbol names, one per line.
 */
#include "common/platform/stacktrace.h"

#include <execinfo.h>

#include <cstdlib>

namespace corvantis::platform {

std::string StackTrace() {
  void* frames[64];
  const int n = backtrace(frames, 64);
  char** names = backtrace_symbols(frames, n);
  std::string text;
  // Frame 0 is this function.
  for (int i = 1; i < n; ++i) {
    text += '\n';
    // A failed symbol lookup gives "?" for every frame.
    text += names ? names[i] : "?";
  }
  std::free(names);
  return text;
}

}  // namespace corvantis::platform
