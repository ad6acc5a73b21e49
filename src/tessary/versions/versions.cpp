/*
 * Joins the version constant and the build revision with a dot.
 */
#include "tessary/versions/versions.h"

#include "common/build/build.h"

namespace corvantis::tessary::versions {

std::string VersionAndBuild() { return std::string(Version) + "." + std::string(build::Build); }

}  // namespace corvantis::tessary::versions
