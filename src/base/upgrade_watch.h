// The files in the data directory through which the base program remembers agent executables across
// its own restarts:
//
//   upgrade-watch.json   the executable that an upgrade handed over to, while it is watched
//                        (WatchState of rollback_policy.h); removed when the watch ends
//   last-good            the last agent executable that ran well: it ran for the stable period and its
//                        state file showed a successful check-in since its start. Beside the path it
//                        keeps what the default agent's file looked like then, so that a default agent
//                        installed later is seen as newer.
//
//   {"executable":"/var/lib/corvantis/modules/corvantis-config/2.2.0/corvantis-config",
//    "defaultAgent":"2049-0-1234 3456789 1765000000000000000","recordedAt":"2026-12-15T13:00:00Z"}
//
// Both are written whole through cio::StringWrite. The functions keep no state; only the "run-base"
// task and the task that watches its agent call them, never both for one file at once.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "base/rollback_policy.h"
#include "common/datetime/datetime.h"
#include "common/errors/error.h"

namespace corvantis::base {

inline constexpr std::string_view kWatchFile = "upgrade-watch.json";
inline constexpr std::string_view kLastGoodFile = "last-good";

struct LastGood {
  std::string Executable;
  std::string DefaultAgent;  // DefaultAgentPrint of the default agent when this was recorded
  datetime::Time RecordedAt;

  bool operator==(const LastGood&) const = default;
};

std::string EncodeWatch(const WatchState& state);
std::expected<WatchState, Error> DecodeWatch(std::string_view text);
std::string EncodeLastGood(const LastGood& record);
std::expected<LastGood, Error> DecodeLastGood(std::string_view text);

// The data directory's files: nothing when missing or unreadable (a Warn line for a file that is
// there but cannot be decoded).
std::optional<WatchState> LoadWatch(const std::string& dataDir);
Status SaveWatch(const std::string& dataDir, const WatchState& state);
void RemoveWatch(const std::string& dataDir);
std::optional<LastGood> LoadLastGood(const std::string& dataDir);
Status SaveLastGood(const std::string& dataDir, const LastGood& record);

// What identifies one installed version of the file at `path`: its identity, size and modification
// time; "" when it cannot be looked at. A package that installs another default agent changes it.
std::string DefaultAgentPrint(const std::string& path);

// The version of an agent executable in the module store, "{dataDir}/modules/corvantis-config/{version}/
// corvantis-config" (with the platform's suffix): the name of its version directory. "" for any other
// path.
std::string StoreVersionOf(const std::string& dataDir, const std::string& executable);

// Whether the agent state file shows a successful check-in by the agent with process id `pid` since
// its start.
bool AgentCheckedIn(const std::string& dataDir, int64_t pid);

}  // namespace corvantis::base
