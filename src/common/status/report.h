// The operator's -status of both programs: reading the state files, judging the agent's health, and the
// compact table printed from them.
//
// Exit statuses (what monitoring scripts act on):
//   0  the agent runs and is healthy;
//   1  the agent runs, but something is unhealthy: no successful check-in within twice the check-in
//      interval, the registration held has expired, or a module restarting or failed to start;
//   3  the agent does not run: no state file, a state file that cannot be read (empty, torn, not the
//      agent's), or the process it names is gone. For the base program also when the base program's own
//      state file is missing, unreadable or names a process that is gone.
//
// Everything here is a pure function of its inputs (the time now and the process-liveness test are
// passed in), except the two Report functions, which read the data directory. Any task may call them.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "common/datetime/datetime.h"
#include "common/status/state.h"

namespace corvantis::status {

inline constexpr int kHealthy = 0;
inline constexpr int kUnhealthy = 1;
inline constexpr int kNotRunning = 3;

// The agent never checks in less often than this, whatever a registration's "checkinIn" says.
inline constexpr std::chrono::seconds kMinCheckinInterval{60};

// Whether a process id names a running process.
using AliveFn = std::function<bool(int64_t pid)>;

// The AliveFn of the entry points: asks the system.
bool ProcessRuns(int64_t pid);

struct Health {
  int code = kHealthy;
  // One line per finding, in the order found; empty when healthy.
  std::vector<std::string> problems;
};

// The health of the agent described by `state` at `now`:
//   - not running when its pid is not alive;
//   - unhealthy when the last successful check-in (or, before the first, the agent's start) is longer
//     ago than twice the check-in interval (the registration's "checkinIn", at least
//     kMinCheckinInterval), when the registration held has expired (the file says so, or its expiry has
//     passed), and for every module restarting or failed to start.
Health EvaluateAgent(const AgentState& state, datetime::Time now, const AliveFn& alive);

// The table: the agent's process and registration, then one row per module, then the verdict.
std::string RenderAgent(const AgentState& state, const Health& health);

// The base program's lines: its process and the agent executable it runs.
std::string RenderBase(const BaseState& state, bool alive);

// What -status prints (on standard output) and the exit status.
struct Report {
  std::string text;
  int code = kNotRunning;
};

// The agent's -status for the data directory `dataDir`: the table, or with `raw` the file's JSON value.
// A state file that is missing, empty or cannot be decoded gives a one-line explanation (with `raw`
// {"agent":null,"agentError":<explanation>}) and kNotRunning. With `raw` the output is always one JSON
// document: the value read, not the bytes (a byte-order mark is dropped, text that is not UTF-8 reads as
// U+FFFD). The table ends with the rejected agent versions and the last rollback when there are any
// (rollback.h); neither makes the agent that runs now unhealthy.
Report AgentReport(const std::string& dataDir, bool raw, datetime::Time now, const AliveFn& alive);

// The base program's -status: its own lines, then the agent's table; the worse of both codes. With `raw`
// one JSON object {"base": <base-state.json>, "agent": <agent-state.json>}, each file's JSON value; a
// file that cannot be read is null, with the explanation beside it in "baseError" or "agentError".
Report BaseReport(const std::string& dataDir, bool raw, datetime::Time now, const AliveFn& alive);

}  // namespace corvantis::status
