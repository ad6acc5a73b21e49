// A stand-in for the agent in the base program's tests, placed next to a copy of corvantis-base (or
// named in the hand-off file). It takes the agent's command line, reports what happens to it as
// datagrams to "events.sock" in the data directory, and behaves as the plan file "plan" in the data
// directory tells it: line N is the plan of its N-th start (the last line serves every later start):
//   exit <status>     exit with that status
//   handoff <path>    write <path> and a line end into the hand-off file "exe-location", exit 0
//   wait              wait for the terminate signal, report "terminated", exit 0
//   module            start a test module (this program with "module-child"), report "module-started";
//                     on the terminate signal report "terminated", end the module's input, wait for
//                     it and exit 0 (the module reports "module-stopped" once its input ends)
//   ignore            report "ignoring" on each terminate signal and never exit
// Every start first reports "start <argv[0]> <arguments...>".
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/bootstrap/lifeline.h"
#include "common/platform/process.h"
#include "support/datagram.h"

namespace {

using corvantis::testsupport::SendDatagram;

std::string events;

void Report(const std::string& text) { SendDatagram(events, text); }

int WaitTerminate() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  int sig = 0;
  sigwait(&set, &sig);
  return sig;
}

// The plan line of this start: the starts are counted in the file "starts" in the data directory.
std::string PlanLine(const std::string& dataDir) {
  {
    std::ofstream starts(dataDir + "/starts", std::ios::app);
    starts << "x";
  }
  std::ifstream counted(dataDir + "/starts");
  std::string marks;
  std::getline(counted, marks);
  std::ifstream plan(dataDir + "/plan");
  std::string line, last;
  for (size_t n = 0; n < marks.size() && std::getline(plan, line); ++n) last = line;
  return last;
}

int RunModule() {
  Report("module-started");
  char c;
  while (read(0, &c, 1) > 0) {
  }
  Report("module-stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  corvantis::bootstrap::FollowStartingBase();
  // The terminate signal is taken by sigwait, never by a handler.
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  sigprocmask(SIG_BLOCK, &term, nullptr);

  if (argc == 3 && std::string(argv[1]) == "module-child") {
    events = argv[2];
    return RunModule();
  }
  std::string dataDir;
  std::string line = "start";
  for (int i = 0; i < argc; ++i) {
    line += " " + std::string(argv[i]);
    if (std::string(argv[i]) == "-datadir" && i + 1 < argc) dataDir = argv[i + 1];
  }
  events = dataDir + "/events.sock";
  Report(line);

  std::istringstream plan(PlanLine(dataDir));
  std::string action, value;
  plan >> action >> value;
  if (action == "exit") return std::stoi(value);
  if (action == "handoff") {
    std::ofstream(dataDir + "/exe-location.tmp") << value << "\n";
    std::rename((dataDir + "/exe-location.tmp").c_str(), (dataDir + "/exe-location").c_str());
    return 0;
  }
  if (action == "wait") {
    WaitTerminate();
    Report("terminated");
    return 0;
  }
  if (action == "module") {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return 3;
    pid_t pid = fork();
    if (pid == 0) {
      dup2(in[0], 0);
      sigprocmask(SIG_UNBLOCK, &term, nullptr);
      execl(argv[0], argv[0], "module-child", events.c_str(), nullptr);
      _exit(127);
    }
    close(in[0]);
    WaitTerminate();
    Report("terminated");
    close(in[1]);
    int status;
    waitpid(pid, &status, 0);
    return 0;
  }
  if (action == "ignore") {
    for (;;) {
      WaitTerminate();
      Report("ignoring");
    }
  }
  return 4;
}
