#include "common/status/report.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>

#include "common/cio/cio.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/platform/paths.h"
#include "common/platform/process.h"
#include "common/status/rollback.h"

namespace corvantis::status {
namespace {

// The agent's file is a few hundred bytes per module; anything near this is not its file.
constexpr size_t kMaxStateFile = 4 << 20;

// A date-time for the table: to the second, "-" when unknown.
std::string When(datetime::Time t) {
  if (t.IsZero()) return "-";
  return datetime::Format(datetime::Time::FromUnix(t.UnixSeconds(), 0));
}

std::string OrDash(std::string text) {
  if (text.empty()) return "-";
  std::replace(text.begin(), text.end(), '\n', ' ');
  return text;
}

// Columns padded to their widest cell, two spaces apart; the last column is not padded.
std::string Table(const std::vector<std::vector<std::string>>& rows) {
  std::vector<size_t> width;
  for (const auto& row : rows) {
    width.resize(std::max(width.size(), row.size()));
    for (size_t i = 0; i < row.size(); ++i) width[i] = std::max(width[i], row[i].size());
  }
  std::string out;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      line += row[i];
      if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
    }
    out += line + "\n";
  }
  return out;
}

// The bounded read of one state file: its text, or the line that explains why there is none.
std::expected<std::string, std::string> ReadStateFile(const std::string& path, std::string_view program) {
  auto text = cio::StringReadTruncated(path, kMaxStateFile);
  if (!text) {
    if (text.error().Is(ErrorKind::kNotFound))
      return std::unexpected(fmt::format("{} is not running: no state file {}", program, path));
    return std::unexpected(fmt::format("cannot read the state file {}: {}", path, text.error()));
  }
  if (text->empty()) return std::unexpected(fmt::format("cannot read the state file {}: it is empty", path));
  if (text->size() == kMaxStateFile)
    return std::unexpected(fmt::format("cannot read the state file {}: it is too large", path));
  return std::move(*text);
}

template <typename T, typename DecodeFn>
std::expected<std::pair<std::string, T>, std::string> Load(const std::string& path, std::string_view program,
                                                           DecodeFn decode) {
  auto text = ReadStateFile(path, program);
  if (!text) return std::unexpected(text.error());
  auto decoded = decode(*text);
  if (!decoded)
    return std::unexpected(fmt::format("cannot read the state file {}: {}", path, decoded.error()));
  return std::pair<std::string, T>(std::move(*text), std::move(*decoded));
}

}  // namespace

bool ProcessRuns(int64_t pid) {
  return pid > 0 && pid <= std::numeric_limits<int>::max() && platform::ProcessExists(static_cast<int>(pid));
}

Health EvaluateAgent(const AgentState& state, datetime::Time now, const AliveFn& alive) {
  Health h;
  if (!alive(state.Pid)) {
    h.code = kNotRunning;
    h.problems.push_back(fmt::format("corvantis-config is not running: pid {} is gone (state written {})",
                                     state.Pid, When(state.WrittenAt)));
    return h;
  }
  const CheckinState& r = state.Registration;
  const std::chrono::nanoseconds interval =
      std::max<std::chrono::nanoseconds>(CheckinInterval(r.CheckinIn), kMinCheckinInterval);
  const datetime::Time since = r.LastSuccessAt.IsZero() ? state.StartedAt : r.LastSuccessAt;
  if (now.Sub(since) > 2 * interval) {
    h.code = kUnhealthy;
    h.problems.push_back(
        r.LastSuccessAt.IsZero()
            ? fmt::format("no successful check-in since the agent started at {} (last outcome: {})",
                          When(state.StartedAt), OrDash(r.LastOutcome))
            : fmt::format("no successful check-in since {}, more than twice the interval of {} (last "
                          "outcome: {})",
                          When(r.LastSuccessAt), log::DurationText(interval), OrDash(r.LastOutcome)));
  }
  // Every module is stopped while the registration is expired, whatever else looks well.
  if (r.Expired || (!r.Expiration.IsZero() && now > r.Expiration)) {
    h.code = kUnhealthy;
    h.problems.push_back(fmt::format("registration expired at {}", When(r.Expiration)));
  }
  for (const ModuleState& m : state.Modules) {
    if (m.State != kRestarting && m.State != kFailedToStart) continue;
    h.code = kUnhealthy;
    h.problems.push_back(fmt::format("module {} is {} (restarts {}, last error: {})", m.Name, m.State,
                                     m.Restarts, OrDash(m.LastError)));
  }
  return h;
}

std::string RenderAgent(const AgentState& state, const Health& health) {
  const CheckinState& r = state.Registration;
  std::string out = Table({
      {"corvantis-config",
       fmt::format("{}, pid {}, started {}", OrDash(state.Version), state.Pid, When(state.StartedAt))},
      {"configuration", OrDash(state.ConfigFile)},
      {"registration", fmt::format("agent {}, expires {}, check-in every {}s", OrDash(r.Agent),
                                   When(r.Expiration), r.CheckinIn)},
      {"check-in",
       fmt::format("last {} {}, last success {}, {} consecutive errors, next {}", When(r.LastCheckinAt),
                   OrDash(r.LastOutcome), When(r.LastSuccessAt), r.ConsecutiveErrors, When(r.NextCheckinAt))},
      {"state written", When(state.WrittenAt)},
  });
  out += "\n";
  std::vector<std::vector<std::string>> rows = {
      {"MODULE", "VERSION", "STATE", "PID", "STARTED", "RESTARTS", "LAST MESSAGE", "LAST ERROR"}};
  for (const ModuleState& m : state.Modules) {
    rows.push_back({m.Name, OrDash(m.Version), OrDash(m.State), m.Pid > 0 ? std::to_string(m.Pid) : "-",
                    When(m.StartedAt), std::to_string(m.Restarts), When(m.LastMessageAt),
                    OrDash(m.LastError)});
  }
  if (state.Modules.empty()) rows.push_back({"(none)"});
  out += Table(rows);
  out += "\n";
  static constexpr std::array<std::string_view, 4> kVerdict = {"healthy", "unhealthy", "", "not running"};
  const size_t verdict = static_cast<size_t>(health.code) < kVerdict.size() ? health.code : 1;
  out += fmt::format("status: {}\n", kVerdict[verdict]);
  for (const std::string& p : health.problems) out += "  " + p + "\n";
  return out;
}

std::string RenderBase(const BaseState& state, bool alive) {
  return Table({
      {"corvantis-base", fmt::format("{}, pid {}{}, started {}", OrDash(state.Version), state.Pid,
                                     alive ? "" : " (gone)", When(state.StartedAt))},
      {"agent executable", OrDash(state.AgentExecutable)},
      {"agent started", fmt::format("{}, pid {}", When(state.AgentStartedAt), state.AgentPid)},
  });
}

namespace {

// The agent's file and what it says at `now`, or the one line that explains why there is none.
struct AgentReading {
  std::expected<std::pair<std::string, AgentState>, std::string> loaded;
  Health health;
};

AgentReading ReadAgent(const std::string& dataDir, datetime::Time now, const AliveFn& alive) {
  AgentReading r{
      Load<AgentState>(platform::JoinPath(dataDir, kAgentStateFile), "corvantis-config", DecodeAgentState),
      {}};
  r.health = r.loaded ? EvaluateAgent(r.loaded->second, now, alive) : Health{kNotRunning, {r.loaded.error()}};
  return r;
}

// Adds the -json form of one state file to `out` under `name`: the file's JSON value when it reads as
// the program's file, else null and the reason under `name` + "Error". The value is the one read, not
// the bytes: a byte-order mark, a NUL or text that is not UTF-8 never reaches the output, which is
// always one JSON document.
template <typename T>
void AddRaw(nlohmann::ordered_json& out, const std::string& name,
            const std::expected<std::pair<std::string, T>, std::string>& loaded) {
  if (!loaded) {
    out[name] = nullptr;
    out[name + "Error"] = loaded.error();
    return;
  }
  // The file was decoded from this very text, so it parses.
  out[name] = json::Parse<nlohmann::ordered_json>(loaded->first).value_or(nullptr);
}

// The rollback lines after a blank line, or nothing when the host has turned no upgrade away.
std::string RollbackSection(const std::string& dataDir) {
  const std::string lines = RenderRollbacks(dataDir);
  return lines.empty() ? "" : "\n" + lines;
}

}  // namespace

Report AgentReport(const std::string& dataDir, bool raw, datetime::Time now, const AliveFn& alive) {
  const AgentReading agent = ReadAgent(dataDir, now, alive);
  if (raw) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    AddRaw(out, "agent", agent.loaded);
    // A file that reads is printed as itself; the wrapper only carries the reason of one that does not.
    return {json::Dump(agent.loaded ? out["agent"] : out) + "\n", agent.health.code};
  }
  if (!agent.loaded) return {agent.loaded.error() + "\n" + RollbackSection(dataDir), kNotRunning};
  return {RenderAgent(agent.loaded->second, agent.health) + RollbackSection(dataDir), agent.health.code};
}

Report BaseReport(const std::string& dataDir, bool raw, datetime::Time now, const AliveFn& alive) {
  auto base = Load<BaseState>(platform::JoinPath(dataDir, kBaseStateFile), "corvantis-base", DecodeBaseState);
  const bool baseAlive = base && alive(base->second.Pid);
  const AgentReading agent = ReadAgent(dataDir, now, alive);
  const int code = baseAlive ? agent.health.code : kNotRunning;
  if (raw) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    AddRaw(out, "base", base);
    AddRaw(out, "agent", agent.loaded);
    return {json::Dump(out) + "\n", code};
  }
  std::string out;
  if (!base) {
    out = base.error() + "\n";
  } else {
    out = RenderBase(base->second, baseAlive);
    if (!baseAlive) out += fmt::format("corvantis-base is not running: pid {} is gone\n", base->second.Pid);
  }
  out += "\n";
  out += agent.loaded ? RenderAgent(agent.loaded->second, agent.health) : agent.loaded.error() + "\n";
  out += RollbackSection(dataDir);
  return {out, code};
}

}  // namespace corvantis::status
