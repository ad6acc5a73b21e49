// libFuzzer target: the flag parser.
//
// The input is a command line, its arguments separated by NUL bytes. Properties:
//  - a rejection carries the usage listing;
//  - round trip: the flags parsed, passed on to a child (ToModuleArgs) and parsed there, are the same
//    flags as far as a child is given them (log, verbosity, data directory, configuration, canary), and
//    the child passes on the very same arguments.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/bootstrap/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvantis::bootstrap;
  std::vector<std::string> args;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty() && args.size() < 32) {
    const size_t end = rest.find('\0');
    args.emplace_back(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  const auto flags = ParseBaseFlagsFrom("corvantis-config", args);
  if (!flags) {
    if (flags.error().message.find("-datadir") == std::string::npos) std::abort();
    return 0;
  }
  const std::vector<std::string> passed = flags->ToModuleArgs();
  const auto child = ParseBaseFlagsFrom("corvantis-config", passed);
  if (!child) std::abort();
  if (child->Log != flags->Log || child->Verbosity != flags->Verbosity || child->DataDir != flags->DataDir ||
      child->ConfigFile != flags->ConfigFile || child->Canary.load() != flags->Canary.load()) {
    std::abort();
  }
  if (child->Version || child->CheckConfig || child->CheckConnection || child->Status || child->Json)
    std::abort();
  if (child->ToModuleArgs() != passed) std::abort();
  return 0;
}
