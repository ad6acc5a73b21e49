// The agent's version text.
#pragma once

#include <string>
#include <string_view>

namespace corvantis::tessary::versions {

// The agent's version number.
inline constexpr std::string_view Version = "2.2.0";

// "<Version>.<Build>": the version number, ".", and the source revision.
std::string VersionAndBuild();

}  // namespace corvantis::tessary::versions
