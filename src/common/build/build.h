// The build value shared by both programs: the source revision the binaries were built from, as 40
// lower-case hexadecimal digits (40 zeros for a checkout without git history).
#pragma once

#include <string_view>

namespace corvantis::build {

extern const std::string_view Build;

}  // namespace corvantis::build
