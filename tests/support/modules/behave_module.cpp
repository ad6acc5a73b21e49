// A module program for the supervisor tests: it behaves well or badly as told, on the module-side library.
//
//   behave_module --behave MODE [--ms N] [agent flags ...]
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
//   ignore-eof    answers every message; at the end of its input it keeps running (SIGTERM ignored)
//   never-read    reads nothing until SIGUSR1, sending a message every --ms milliseconds meanwhile;
//                 after SIGUSR1 behaves as "well"
//   flood         answers the initial message, then writes --ms hundred free-text lines, then "well"
//   garble        writes garbled message lines and binary noise before each answer
//   big-line      writes one message-prefixed line of 64 MiB, then behaves as "well"
//   close-output  answers the initial message, then closes its output and reads until end of input
//   grandchild    starts a grandchild that keeps the output open and sleeps, answers the initial
//                 message with {"got":"initial","grandchild":PID}, then exits with status 0
//   escape        as "grandchild", but the grandchild leaves the module's process group (a session of
//                 its own) before it sleeps
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/ipc/module_side.h"
#include "common/platform/signals.h"

using namespace corvantis;

namespace {

volatile std::sig_atomic_t gotUsr1 = 0;

void OnUsr1(int) { gotUsr1 = 1; }

std::string Kind(const ipc::ProtocolMessage& m) {
  if (m.HasInitialData()) return "initial";
  if (m.Heartbeat) return "heartbeat";
  if (m.Registration) return "registration";
  if (m.Config) return "config";
  return "other";
}

ipc::ProtocolMessage Answer(const ipc::ProtocolMessage& m) {
  ipc::ProtocolMessage reply;
  reply.Settings = {{"got", Kind(m)}, {"pid", getpid()}, {"settings", m.Settings}};
  if (m.Config) reply.Settings["kubernetes"] = m.Config->Kubernetes;
  return reply;
}

void SleepMs(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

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
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--behave")
      mode = argv[++i];
    else if (arg == "--ms")
      ms = std::atol(argv[++i]);
  }
  platform::IgnoreBrokenPipe();
  if (mode == "exit") return 1;
  if (mode == "quit") return 0;

  ipc::AgentLink agent;
  if (mode == "never-read") {
    std::signal(SIGUSR1, OnUsr1);
    while (!gotUsr1) {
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
    const pid_t pid = fork();
    if (pid == 0) {
      if (mode == "escape") (void)setsid();
      // Keeps the output pipe open until it is killed, or for 20 s at most; it lets go of the standard
      // error it shares with the agent, so whoever reads that does not wait for it.
      close(2);
      alarm(20);
      for (;;) pause();
    }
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
    close(1);
    AnswerAll(agent, "silent");
    return 0;
  }
  AnswerAll(agent, mode);
  if (mode == "ignore-eof") {
    std::signal(SIGTERM, SIG_IGN);
    for (;;) pause();
  }
  return 0;
}
