// What tests and the test module programs do with processes beyond the platform layer, one interface
// with a POSIX side (processes_posix.cpp) and a Windows side (processes_win32.cpp):
//   - for tests: this process's children, its open descriptors and threads, a kill by process id, and
//     the nudge that tells a test module to go on;
//   - for test module programs: taking the nudge, ignoring the request to stop, and starting a
//     grandchild that keeps the module's output open after the module has ended.
// None of it is for the agent: its processes go through the platform layer.
#pragma once

#include <string>
#include <vector>

namespace corvantis::testsupport {

// ---- the test's side ----

// The processes whose parent is this process: on POSIX also those that ended and were not reaped yet
// (zombies); on Windows those still running (an ended process there holds nothing but its handle, which
// OpenDescriptorCount counts).
std::vector<int> ChildProcesses();

// How many descriptors this process holds open now (on Windows: handles).
int OpenDescriptorCount();

// The numbers of the descriptors below 1024 that are open now, in order (on Windows: those of the C
// library's table).
std::vector<int> OpenDescriptors();

// How many threads this process has now.
int ThreadCount();

// Ends process `pid` at once, without asking (SIGKILL; TerminateProcess). False when it could not be
// reached (it ended already).
bool KillProcess(int pid);

// Tells the test module program `pid` that has called ArmNudge to go on (SIGUSR1; an event object
// named after the process). False when it could not be told.
bool Nudge(int pid);

// ---- the module program's side ----

// Makes a later Nudge of this process observable through Nudged. Call it once, before announcing that
// the process waits for the nudge.
void ArmNudge();
// True once a Nudge has reached this process.
bool Nudged();

// The request to stop (SIGTERM; Ctrl+Break) is ignored from now on.
void IgnoreTerminate();

// Starts a grandchild that keeps this process's standard output open until it is killed, or for 20 s at
// most, and lets go of the standard error it would share with the agent (so whoever reads that does not
// wait for it). With `leaveGroup` it tries to leave the process group (Windows: the Job object) this
// process runs in. Returns its process id; 0 when it could not be started, or could not leave the group.
// `self` is this program's executable, `args` what it is given to be that grandchild (POSIX forks and
// needs neither).
int StartLingering(bool leaveGroup, const std::string& self, const std::vector<std::string>& args);

// For the grandchild that StartLingering started with `args`: does what it promised and never returns.
[[noreturn]] void Linger();

}  // namespace corvantis::testsupport
