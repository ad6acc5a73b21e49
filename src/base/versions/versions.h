// The base program's version text.
#pragma once

#include <string>
#include <string_view>

namespace corvantis::base::versions {

// The base program's version number.
inline constexpr std::string_view Version = "2.0.6";

// "<Version>.<Build>": the version number, ".", and the source revision.
std::string VersionAndBuild();

}  // namespace corvantis::base::versions
