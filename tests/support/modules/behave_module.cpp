// A module program for the supervisor tests: it behaves well or badly as told, on the module-side library.
//
//   behave_module --behave MODE [--ms N] [agent flags ...]
//
// Where a module's executable cannot be a script that passes these (Windows), the program file itself
// carries them at its end (behave_trailer.h); the command line, when it has them, wins.
//
// The agent's own flags (-log, -verbose, -datadir, -config, -canary) are accepted and ignored. Every
// message a reading module receives is answered with a message whose Settings describe it, so a test
// sees through the agent's log what the module got:
//   {"got":"initial"|"heartbeat"|"registration"|"config"|"other","pid":P,"settings":S,"kubernetes":K}
// Modes:
//   well          answers every message; exits 0 at the end of its input
//   silent        reads its input, never writes; exits 0 at the end of its input
//   die           answers the initial message, then exits with status 3 after --ms milliseconds
//   talk-die      answers every message, and exits with status 3 --ms milliseconds after its start
//   exit          exits with status 1 at once, reading nothing
//   quit          exits with status 0 at once, reading nothing
//   ignore-eof    answers every message; at the end of its input it keeps running (the request to stop,
//                 SIGTERM or Ctrl+Break, ignored)
//   never-read    reads nothing until nudged (SIGUSR1; an event object on Windows, see
//                 support/processes.h), sending a message every --ms milliseconds meanwhile; after the
//                 nudge behaves as "well"
//   flood         answers the initial message, then writes --ms hundred free-text lines, then "well"
//   garble        writes garbled message lines and binary noise before each answer
//   big-line      writes one message-prefixed line of 64 MiB, then behaves as "well"
//   close-output  answers the initial message, then closes its output and reads until end of input
//   grandchild    starts a grandchild that keeps the output open and sleeps, answers the initial
//                 message with {"got":"initial","grandchild":PID}, then exits with status 0
//   escape        as "grandchild", but the grandchild leaves the module's process group (a session of
//                 its own) before it sleeps; on Windows it tries to break away from the module's Job
//                 object, and "grandchild" is 0 when it may not
//   linger        (the grandchild itself) keeps its output open and sleeps
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "behave_trailer.h"
#include "common/ipc/module_side.h"
#include "common/platform/descriptors.h"
#include "common/platform/process.h"
#include "common/platform/signals.h"
#include "support/processes.h"

using namespace corvantis;

namespace {

std::string Kind(const ipc::ProtocolMessage& m) {
  if (m.HasInitialData()) return "initial";
  if (m.Heartbeat) return "heartbeat";
  if (m.Registration) return "registration";
  if (m.Config) return "config";
  return "other";
}

ipc::ProtocolMessage Answer(const ipc::ProtocolMessage& m) {
  ipc::ProtocolMessage reply;
  reply.Settings = {{"got", Kind(m)}, {"pid", platform::CurrentPid()}, {"settings", m.Settings}};
  if (m.Config) reply.Settings["kubernetes"] = m.Config->Kubernetes;
  return reply;
}

void SleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// The mode and milliseconds the program file carries at its end, when it does.
void ReadTrailer(const std::string& self, std::string& mode, long& ms) {
  std::ifstream in(self, std::ios::binary);
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff tail = std::min<std::streamoff>(size, testsupport::kBehaveTrailerMax);
  in.seekg(size - tail);
  std::string bytes(static_cast<size_t>(tail), '\0');
  if (!in.read(bytes.data(), tail)) return;
  if (auto args = testsupport::ParseBehaveTrailer(bytes)) {
    mode = args->mode;
    ms = args->ms;
  }
}

// Answers messages until the input ends.
void AnswerAll(ipc::AgentLink& agent, const std::string& mode) {
  for (;;) {
    auto next = agent.Receive();
    if (!next) continue;
    if (!*next) return;
    if (mode == "garble") {
      (void)agent.Print(std::string(ipc::messagePrefix) + "!!not base64!!");
      (void)agent.Print(std::string(ipc::messagePrefix) + "bm90IGpzb24=");  // "not json"
      (void)agent.Print(std::string("\x01\xff\xfe binary \x80\x00 noise", 20));
    }
    if (mode != "silent") (void)agent.Send(Answer(**next));
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = "well";
  long ms = 100;
  const std::string self = platform::ExecutablePath().value_or(argv[0]);
  ReadTrailer(self, mode, ms);
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--behave")
      mode = argv[++i];
    else if (arg == "--ms")
      ms = std::atol(argv[++i]);
  }
  platform::IgnoreBrokenPipe();
  if (mode == "linger") testsupport::Linger();
  if (mode == "exit") return 1;
  if (mode == "quit") return 0;

  ipc::AgentLink agent;
  if (mode == "never-read") {
    testsupport::ArmNudge();
    while (!testsupport::Nudged()) {
      ipc::ProtocolMessage alive;
      alive.Settings = {{"alive", true}};
      (void)agent.Send(alive);
      SleepMs(ms);
    }
    AnswerAll(agent, "well");
    return 0;
  }
  if (mode == "big-line") {
    std::string line(ipc::messagePrefix);
    line.append(64u << 20, 'A');
    (void)agent.Print(line);
    AnswerAll(agent, "well");
    return 0;
  }

  auto first = agent.Receive();
  if (!first || !*first) return 0;
  if (mode == "grandchild" || mode == "escape") {
    const int pid = testsupport::StartLingering(mode == "escape", self, {"--behave", "linger"});
    ipc::ProtocolMessage reply = Answer(**first);
    reply.Settings["grandchild"] = pid;
    (void)agent.Send(reply);
    return 0;
  }
  if (mode != "silent") (void)agent.Send(Answer(**first));

  if (mode == "talk-die") {
    std::thread([ms] {
      SleepMs(ms);
      std::_Exit(3);
    }).detach();
    AnswerAll(agent, "well");
    return 0;
  }
  if (mode == "die") {
    SleepMs(ms);
    return 3;
  }
  if (mode == "flood") {
    for (long i = 0; i < ms * 100; ++i) (void)agent.Print("flood line " + std::to_string(i));
  }
  if (mode == "close-output") {
    platform::CloseFd(platform::kStdoutFd);
    AnswerAll(agent, "silent");
    return 0;
  }
  AnswerAll(agent, mode);
  if (mode == "ignore-eof") {
    testsupport::IgnoreTerminate();
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  }
  return 0;
}
