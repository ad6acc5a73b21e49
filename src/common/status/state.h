// The state files an operator's -status reads: "agent-state.json", which the running agent keeps in its
// data directory (its process, its registration's check-ins and each module it supervises), and
// "base-state.json", which the running base program keeps beside it (its process and the agent it runs).
//
// Both are compact JSON objects with their keys in a fixed order, written whole through a temporary
// file and a rename, so a reader sees one complete version or another. Times are RFC 3339 texts, null
// while unknown (the zero date-time). Neither file ever holds the registration token or the API key.
//
//   {"version":"2.2.0.abc","pid":4242,"startedAt":"2026-12-15T13:00:00Z",
//    "configFile":"/etc/corvantis/agent.ini","writtenAt":"2026-12-15T13:05:00.25Z",
//    "registration":{"agent":"agent-7","expiration":"2099-01-02T03:04:05Z","checkinIn":300,
//                    "lastCheckinAt":..,"lastOutcome":"ok","lastSuccessAt":..,"consecutiveErrors":0,
//                    "nextCheckinAt":..,"expired":false},
//    "modules":[{"name":"cpu","version":"1.0","state":"running","pid":4243,"pgid":4243,
//                "startTicks":8812345,"startedAt":..,"restarts":0,
//                "lastMessageAt":..,"lastError":""}]}
//
//   {"version":"2.0.6.abc","pid":4200,"startedAt":..,"agentExecutable":"/usr/lib/corvantis/corvantis-config",
//    "agentPid":4242,"agentStartedAt":..}
//
// The records are plain values; the functions keep no state and may be called from any task.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/datetime/datetime.h"
#include "common/errors/error.h"

namespace corvantis::status {

inline constexpr std::string_view kAgentStateFile = "agent-state.json";
inline constexpr std::string_view kBaseStateFile = "base-state.json";

// The states of a supervised module, as the file names them.
inline constexpr std::string_view kStarting = "starting";              // started, not heard from yet
inline constexpr std::string_view kRunning = "running";                // its current process has spoken
inline constexpr std::string_view kRestarting = "restarting";          // died or fell silent; not yet back
inline constexpr std::string_view kStopping = "stopping";              // asked to stop
inline constexpr std::string_view kStopped = "stopped";                // ended after a stop
inline constexpr std::string_view kFailedToStart = "failed to start";  // could not be prepared or started

// The longest wait a registration's "checkinIn" stands for. The intake service's reply may carry any
// 64-bit number; a longer wait is held at a century, by the agent when it schedules its next check-in and
// by -status when it judges the last one, so that twice the interval stays well within 64-bit
// nanoseconds.
inline constexpr std::chrono::hours kMaxCheckinInterval{24 * 365 * 100};

// `checkinIn` units of `unit` each as a duration: zero for a value that is not positive, at most
// kMaxCheckinInterval.
std::chrono::nanoseconds CheckinInterval(int64_t checkinIn,
                                         std::chrono::nanoseconds unit = std::chrono::seconds(1));

struct CheckinState {
  std::string Agent;              // "agent": the agent identifier the intake service gave
  datetime::Time Expiration;      // "expiration" of the registration held
  int64_t CheckinIn = 0;          // "checkinIn": seconds, as the registration says
  datetime::Time LastCheckinAt;   // "lastCheckinAt": when the last check-in ended
  std::string LastOutcome;        // "lastOutcome": "ok" or the check-in's error text
  datetime::Time LastSuccessAt;   // "lastSuccessAt": the last successful check-in since the agent started
  int64_t ConsecutiveErrors = 0;  // "consecutiveErrors"
  datetime::Time NextCheckinAt;   // "nextCheckinAt"
  bool Expired = false;           // "expired": the registration held has expired (the modules are stopped)

  bool operator==(const CheckinState&) const = default;
};

struct ModuleState {
  std::string Name;              // "name"
  std::string Version;           // "version" of the process started last
  std::string State;             // "state": one of the module states above
  int64_t Pid = 0;               // "pid": 0 while no process runs
  int64_t Group = 0;             // "pgid": the process group it leads; 0 while no process runs
  int64_t StartTicks = 0;        // "startTicks": its start in clock ticks since boot; with the pid it
                                 // names that process for good (a reused pid starts later)
  datetime::Time StartedAt;      // "startedAt": the start of the current (or last) process
  int64_t Restarts = 0;          // "restarts" since the agent started
  datetime::Time LastMessageAt;  // "lastMessageAt"
  std::string LastError;         // "lastError": "" until something failed

  bool operator==(const ModuleState&) const = default;
};

struct AgentState {
  std::string Version;               // "version": the agent's version and build
  int64_t Pid = 0;                   // "pid"
  datetime::Time StartedAt;          // "startedAt"
  std::string ConfigFile;            // "configFile"
  datetime::Time WrittenAt;          // "writtenAt": when this version of the file was taken
  CheckinState Registration;         // "registration"
  std::vector<ModuleState> Modules;  // "modules", by name

  bool operator==(const AgentState&) const = default;
};

struct BaseState {
  std::string Version;            // "version": the base program's version and build
  int64_t Pid = 0;                // "pid"
  datetime::Time StartedAt;       // "startedAt"
  std::string AgentExecutable;    // "agentExecutable": the agent started last
  int64_t AgentPid = 0;           // "agentPid"
  datetime::Time AgentStartedAt;  // "agentStartedAt"

  bool operator==(const BaseState&) const = default;
};

// The record of the last rollback of an agent upgrade, which the base program keeps in
// "exe-location.rejected" beside the hand-off file: the executable it turned away, its version (empty when
// its path did not tell), why, when, and the executable it ran instead.
//
//   {"executable":"/var/lib/corvantis/modules/corvantis-config/2.3.0/corvantis-config","version":"2.3.0",
//    "reason":"exit status 1, 3 failures in a row","rolledBackAt":..,"runningInstead":"/usr/lib/..."}
struct RollbackState {
  std::string Executable;       // "executable"
  std::string Version;          // "version"
  std::string Reason;           // "reason"
  datetime::Time RolledBackAt;  // "rolledBackAt"
  std::string RunningInstead;   // "runningInstead"

  bool operator==(const RollbackState&) const = default;
};

std::string EncodeAgentState(const AgentState& state);
std::string EncodeBaseState(const BaseState& state);

// Reads the files' forms. Unknown keys are ignored and missing ones leave the zero value; a text that is
// not JSON, not an object, or holds a value of the wrong type fails with the reason.
std::expected<AgentState, Error> DecodeAgentState(std::string_view text);
std::expected<BaseState, Error> DecodeBaseState(std::string_view text);
std::string EncodeRollbackState(const RollbackState& state);
std::expected<RollbackState, Error> DecodeRollbackState(std::string_view text);

}  // namespace corvantis::status
