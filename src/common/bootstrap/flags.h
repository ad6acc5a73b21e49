// The command-line parser shared by both programs: it makes the process's one BaseFlags record
// (common/flags/flags.h).
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/flags/flags.h"

namespace corvantis::bootstrap {

// What the parser reports instead of a record: the text for standard error (the error, if any, then the
// usage listing). The program exits with status 2 after printing it.
struct FlagsRejected {
  std::string message;
};

// Parses `args` (the command line without the program name). `program` names the program in the usage
// listing. Flags take one or two dashes, "=value" or the next argument; booleans are set by their bare
// name or "=true"/"=false"; parsing stops at the first non-flag argument, and "--" ends the flags.
std::expected<flags::BaseFlags, FlagsRejected> ParseBaseFlagsFrom(std::string_view program,
                                                                  std::span<const std::string> args);

// Prints the usage listing of the flags (as after a flag error) to standard error, naming the program
// as the command line `argv` does.
void PrintUsage(int argc, char** argv);

// Parses the process's command line; on a rejection prints the message to standard error and exits
// with status 2.
flags::BaseFlags ParseBaseFlags(int argc, char** argv);

}  // namespace corvantis::bootstrap
