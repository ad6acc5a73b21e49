// BaseFlags: the command line shared by both programs, as a record.
//
// One record per process, made by the command-line parser of common/bootstrap and shared by reference
// with the application object and the parts below it (the registrar, the Overlord, each module's
// supervisor), which read it; it lives here, apart from the parser, so that those parts need nothing
// of the program's start-up. All fields are fixed after parsing except Canary, which the agent may
// switch on later from its configuration (and never off); it is a SharedSwitch so that other tasks may
// read it meanwhile. Copies come from the compiler.
#pragma once

#include <atomic>
#include <string>
#include <vector>

namespace corvantis::flags {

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

}  // namespace corvantis::flags
