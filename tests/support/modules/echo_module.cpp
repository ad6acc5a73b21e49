// A module program for the pipe protocol tests, built on the module-side library.
//
// Arguments:
//   --greet TEXT       print TEXT as free text before reading anything
//   --exit-at-start N  exit with status N at once, without reading
//   --report           print free text lines "args=...", "env=<CORVANTIS_TEST_VALUE>", "fds=<descriptors
//                      above 2 that are open>", "sigblk=<mask>", "sigign=<mask>" ("?" where the system
//                      tells no signal masks), then behave as usual
// Then it answers every message from the agent until its input ends (exit status 0). A message whose
// Settings hold a "command" is a command instead of an echo:
//   {"command":"print","text":T}     T as free text
//   {"command":"raw","text":T}       the bytes of T written to standard output as they are
//   {"command":"burst","count":N}    N messages with Settings {"seq":i}, i = 0..N-1
//   {"command":"exit","code":C}      exit with status C at once
// Any other message is sent back unchanged.
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/ipc/module_side.h"
#include "common/platform/descriptors.h"
#include "common/platform/environment.h"
#include "common/platform/signals.h"
#include "support/processes.h"

using namespace corvantis;

namespace {

std::string StatusField(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(name + ":")) return line.substr(line.find_first_not_of(" \t", name.size() + 1));
  }
  return "?";
}

void Report(ipc::AgentLink& agent, int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) args += ' ';
    args += argv[i];
  }
  std::string fds;
  for (int fd : testsupport::OpenDescriptors()) {
    if (fd <= 2) continue;
    if (!fds.empty()) fds += ' ';
    fds += std::to_string(fd);
  }
  (void)agent.Print("args=" + args);
  (void)agent.Print("env=" + platform::GetEnv("CORVANTIS_TEST_VALUE"));
  (void)agent.Print("fds=" + fds);
  (void)agent.Print("sigblk=" + StatusField("SigBlk"));
  (void)agent.Print("sigign=" + StatusField("SigIgn"));
}

}  // namespace

int main(int argc, char** argv) {
  ipc::AgentLink agent;
  bool report = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--greet" && i + 1 < argc) (void)agent.Print(argv[++i]);
    if (arg == "--exit-at-start" && i + 1 < argc) return std::atoi(argv[++i]);
    if (arg == "--report") report = true;
  }
  if (report) Report(agent, argc, argv);
  // A module that outlives the agent must not die of a write to it.
  platform::IgnoreBrokenPipe();
  for (;;) {
    auto next = agent.Receive();
    if (!next) {
      (void)agent.Print("garbled: " + next.error().text());
      continue;
    }
    if (!*next) return 0;
    const ipc::ProtocolMessage& m = **next;
    const std::string command = m.Settings.is_object() ? m.Settings.value("command", "") : "";
    if (command == "print") {
      (void)agent.Print(m.Settings.value("text", ""));
    } else if (command == "raw") {
      const std::string text = m.Settings.value("text", "");
      if (!platform::WriteAll(platform::kStdoutFd, text)) return 5;
    } else if (command == "burst") {
      const int count = m.Settings.value("count", 0);
      for (int i = 0; i < count; ++i) {
        ipc::ProtocolMessage reply;
        reply.Settings = {{"seq", i}};
        (void)agent.Send(reply);
      }
    } else if (command == "exit") {
      return m.Settings.value("code", 0);
    } else {
      (void)agent.Send(m);
    }
  }
}
