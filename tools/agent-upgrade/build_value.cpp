// The build value of the agent program the upgrade scenario offers. Linked into that program ahead of
// the library that records the source revision, it gives the program a version text of its own
// ("2.2.0.upgrade"), so an agent of the ordinary build sees it as a newer agent, and the upgraded agent
// sees the offer as its own version and stays.
#include "common/build/build.h"

namespace corvantis::build {

const std::string_view Build = "upgrade";

}  // namespace corvantis::build
