// The POSIX side of processes.h: /proc for what the process holds, signals for the nudge and the kill.
#include "support/processes.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace corvantis::testsupport {

namespace {

namespace fs = std::filesystem;

// directory_iterator skips "." and "..", but for /proc/self/fd the descriptor it reads through is
// itself listed.
int CountEntries(const std::string& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

// Written only by OnNudge and read by Nudged; a volatile sig_atomic_t is what a signal handler may
// set.
volatile std::sig_atomic_t nudged = 0;

void OnNudge(int) { nudged = 1; }

}  // namespace

std::vector<int> ChildProcesses() {
  std::vector<int> out;
  const std::string me = std::to_string(getpid());
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    // Only numeric names under /proc are processes; entries such as "self" are skipped.
    if (!std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    std::ifstream in(e.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // The command name in parentheses may hold spaces or ')', so fields are read after the last
    // ')': "7 (a) b) S 45" gives state "S" and ppid "45".
    const auto close = stat.rfind(')');
    // A process that ended before its stat was read leaves the line empty and is skipped.
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == me) out.push_back(std::stoi(name));
  }
  return out;
}

int OpenDescriptorCount() { return CountEntries("/proc/self/fd"); }

std::vector<int> OpenDescriptors() {
  std::vector<int> out;
  // F_GETFD changes nothing and returns -1 only for a descriptor that is not open.
  for (int fd = 0; fd < 1024; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) out.push_back(fd);
  }
  return out;
}

int ThreadCount() { return CountEntries("/proc/self/task"); }

// Requiring pid > 0 keeps a 0 from a failed StartLingering from signalling a whole process group.
bool KillProcess(int pid) { return pid > 0 && ::kill(pid, SIGKILL) == 0; }

bool Nudge(int pid) { return pid > 0 && ::kill(pid, SIGUSR1) == 0; }

// Until this runs, SIGUSR1 ends the process by default.
void ArmNudge() { std::signal(SIGUSR1, OnNudge); }

bool Nudged() { return nudged != 0; }

void IgnoreTerminate() { std::signal(SIGTERM, SIG_IGN); }

int StartLingering(bool leaveGroup, const std::string&, const std::vector<std::string>&) {
  const pid_t pid = fork();
  if (pid == 0) {
    // The grandchild leads a new session and process group, so a signal to the module's group
    // misses it.
    if (leaveGroup) (void)setsid();
    Linger();
  }
  return pid > 0 ? pid : 0;
}

void Linger() {
  // Standard output stays open; only descriptor 2 is let go.
  close(2);
  // SIGALRM's default action ends the process after 20 s.
  alarm(20);
  for (;;) pause();
}

}  // namespace corvantis::testsupport
