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
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "common/bootstrap/lifeline.h"
#include "common/platform/descriptors.h"
#include "common/platform/files.h"
#include "common/platform/process.h"
#include "common/platform/signals.h"
#include "common/sync/chan.h"
#include "support/datagram.h"

namespace {

using namespace corvantis;
using testsupport::SendDatagram;

std::string events;

void Report(const std::string& text) { SendDatagram(events, text); }

// The terminate signals that arrived and were not yet waited for: routed here from the start, so one
// that comes early waits for WaitTerminate and never ends the process the default way.
sync::Chan<platform::ShutdownSignal>& Terminations() {
  static auto* chan = new sync::Chan<platform::ShutdownSignal>(16);
  return *chan;
}

void WaitTerminate() { (void)Terminations().Recv(); }

// Ends the process with `status` at once. Not by returning from main: the task that routes the signals
// still runs then, and under ThreadSanitizer a program that exits while a task runs waits a second more.
[[noreturn]] void ExitNow(int status) {
  std::fflush(nullptr);
  std::_Exit(status);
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
  while (std::fgetc(stdin) != EOF) {
  }
  Report("module-stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bootstrap::FollowStartingBase();
  if (argc == 3 && std::string(argv[1]) == "module-child") {
    events = argv[2];
    return RunModule();
  }
  // The terminate signal is taken by WaitTerminate, never by the default handling, whatever the plan.
  if (!platform::RouteSignals({platform::ShutdownSignal::kTerminate},
                              [](platform::ShutdownSignal s) { (void)Terminations().TrySend(s); })) {
    return 5;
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
  if (action == "exit") ExitNow(std::stoi(value));
  if (action == "handoff") {
    std::ofstream(dataDir + "/exe-location.tmp") << value << "\n";
    // Over the file that is there: the C library's rename does not replace one on Windows.
    if (!platform::Rename(dataDir + "/exe-location.tmp", dataDir + "/exe-location")) ExitNow(6);
    ExitNow(0);
  }
  if (action == "wait") {
    WaitTerminate();
    Report("terminated");
    ExitNow(0);
  }
  if (action == "module") {
    auto self = platform::ExecutablePath();
    auto in = platform::NewPipe();
    if (!self || !in) ExitNow(3);
    auto module =
        platform::Process::Start({.Path = *self, .Args = {"module-child", events}, .Stdin = in->Read->Fd()});
    (void)in->Read->Close();
    if (!module) ExitNow(3);
    WaitTerminate();
    Report("terminated");
    (void)in->Write->Close();
    (void)(*module)->Wait();
    ExitNow(0);
  }
  if (action == "ignore") {
    for (;;) {
      WaitTerminate();
      Report("ignoring");
    }
  }
  ExitNow(4);
}
