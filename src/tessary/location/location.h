// The module location: where to fetch one version of a module (or of the agent itself) and how to check
// it, as a check-in reply names it under "configModule" and each module's "location".
//
// It stands apart from the registration so the module store and the module supervisor, which only take
// locations, need neither the registrar nor its check-in client. The registrar decodes and encodes it
// with the rest of the registration.
#pragma once

#include <string>

namespace corvantis::tessary::location {

struct ModuleLocation {
  std::string Url;      // "url"
  std::string Hash;     // "hash": MD5 of the archive in hexadecimal, either letter case
  std::string Version;  // "version": used verbatim as a directory name

  bool operator==(const ModuleLocation&) const = default;
};

}  // namespace corvantis::tessary::location
