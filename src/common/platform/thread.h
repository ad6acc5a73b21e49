// Thread naming, so `top -H` and a debugger show which task is which.
#pragma once

#include <string_view>

namespace corvantis::platform {

// Names the calling thread after its task: the first 15 characters of `name` (the kernel's limit).
void SetCurrentThreadName(std::string_view name);

}  // namespace corvantis::platform
