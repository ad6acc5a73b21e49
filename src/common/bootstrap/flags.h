// The command line shared by both programs.
//
// BaseFlags is one record per process, created by ParseBaseFlags and shared by reference with the
// application object. All fields are fixed after parsing except Canary, which the agent may switch on
// later from its configuration (and never off); it is atomic so that other tasks may read it meanwhile.
#pragma once

#include <atomic>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::bootstrap {

struct BaseFlags {
  std::string Log = "stdout";
  long long Verbosity = 4;
  std::string ConfigFile;
  std::string DataDir;
  bool Version = false;
  bool CheckConfig = false;
  bool CheckConnection = false;
  std::atomic<bool> Canary = false;
  // The operator's status report of the agent running with DataDir, and its raw form.
  bool Status = false;
  bool Json = false;

  BaseFlags() = default;
  BaseFlags(const BaseFlags& o);
  BaseFlags& operator=(const BaseFlags& o);

  // The argument list for a child program: -log, -verbose, -datadir, -config with their values (also
  // when empty), then -canary when set. -version, the checks, -status and -json are never passed on.
  std::vector<std::string> ToModuleArgs() const;
  // Path of the upgrade hand-off file: DataDir joined with "exe-location".
  std::string ExeLocation() const;
};

// What the parser reports instead of a record: the text for standard error (the error, if any, then the
// usage listing). The program exits with status 2 after printing it.
struct FlagsRejected {
  std::string message;
};

// Parses `args` (the command line without the program name). `program` names the program in the usage
// listing. Flags take one or two dashes, "=value" or the next argument; booleans are set by their bare
// name or "=true"/"=false"; parsing stops at the first non-flag argument, and "--" ends the flags.
std::expected<BaseFlags, FlagsRejected> ParseBaseFlagsFrom(std::string_view program,
                                                           std::span<const std::string> args);

// Prints the usage listing of the flags (as after a flag error) to standard error, naming the program
// as the command line `argv` does.
void PrintUsage(int argc, char** argv);

// Parses the process's command line; on a rejection prints the message to standard error and exits
// with status 2.
BaseFlags ParseBaseFlags(int argc, char** argv);

}  // namespace corvantis::bootstrap
