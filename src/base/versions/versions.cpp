/*
 * Joins the version number and the build's source revision with a dot.
 */
#include "base/versions/versions.h"

#include "common/build/build.h"

namespace corvantis::base::versions {

std::string VersionAndBuild() { return std::string(Version) + "." + std::string(build::Build); }

}  // namespace corvantis::base::versions
