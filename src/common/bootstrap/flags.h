// The command line shared by both programs.
//
// BaseFlags is one record per process, created by ParseBaseFlags and shared by reference with the
// application object. All fields are fixed after parsing except Canary, which the agent may switch on
// later from its configuration (and never off); it is a SharedSwitch so that other tasks may read it
// meanwhile. Copies come from the compiler.
#pragma once

#include <atomic>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::bootstrap {

// A switch one task may set while others read it; a copy takes its value at the time.
class SharedSwitch {
 public:
  SharedSwitch(bool on = false) : on_(on) {}  // NOLINT(google-explicit-constructor): reads as a bool
  SharedSwitch(const SharedSwitch& o) : on_(o.load()) {}
  SharedSwitch& operator=(const SharedSwitch& o) {
    on_.store(o.load());
    return *this;
  }
  SharedSwitch& operator=(bool on) {
    on_.store(on);
    return *this;
  }
  operator bool() const { return load(); }  // NOLINT(google-explicit-constructor)
  bool load() const { return on_.load(); }

 private:
  std::atomic<bool> on_;
};

struct BaseFlags {
  std::string Log = "stdout";
  long long Verbosity = 4;
  std::string ConfigFile;
  std::string DataDir;
  bool Version = false;
  bool CheckConfig = false;
  bool CheckConnection = false;
  SharedSwitch Canary = false;
  // The operator's status report of the agent running with DataDir, and its raw form.
  bool Status = false;
  bool Json = false;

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
