// The calling task's stack as text, for diagnostic log lines.
#pragma once

#include <string>

namespace corvantis::platform {

// One frame per line, innermost first, as the system's symbol tables name them. Diagnostic only: its
// form is not stable.
std::string StackTrace();

}  // namespace corvantis::platform
