// The error kinds of module management. Callers log and return them; each carries its fixed text and
// its own ErrorKind.
#pragma once

#include <fmt/format.h>

#include <string_view>

#include "common/errors/error.h"
#include "common/platform/host.h"

namespace corvantis::tessary::overlord {

// A downloaded archive whose MD5 is not the one the intake service named. Both texts lower-case.
inline Error ChecksumError(std::string_view expected, std::string_view got) {
  return Error(fmt::format("Checksum Mismatch. Expected {}, but got {}", expected, got),
               ErrorKind::kChecksum);
}

// A module manifest built for another operating system or architecture than this agent's.
inline Error OsArchError(std::string_view os, std::string_view arch) {
  return Error(fmt::format("OS & Architecture don't match. Expected {}/{}. Got {}/{}", platform::kOs,
                           platform::kArch, os, arch),
               ErrorKind::kOsArch);
}

}  // namespace corvantis::tessary::overlord
