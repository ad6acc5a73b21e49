/*
 * Reads and writes the data directory's two small JSON records, the upgrade watch and the last
 * good agent, and answers three questions about files on disk: the default agent's print, a store
 * executable's version, and whether the agent checked in. Each record has an Encode function that
 * writes its keys in a fixed order and a Decode function built on the shared Decode template.
 * Decode returns a bad file as an Error rather than throwing. Load adds a bounded read and
 * logging, so callers get either a value or nothing.
 */
#include "base/upgrade_watch.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/cio/cio.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/platform/files.h"
#include "common/platform/host.h"
#include "common/platform/paths.h"
#include "common/status/state.h"

namespace corvantis::base {
namespace {

using nlohmann::ordered_json;

// The files are a few hundred bytes; anything near this is not one of them.
constexpr size_t kMaxFile = 64 * 1024;
// The agent's state file grows with its modules.
constexpr size_t kMaxAgentState = 4 << 20;

// A zero time is written as null, and ReadTime reads null back as the zero time, so an unset time
// survives a round trip.
ordered_json TimeJson(datetime::Time t) {
  if (t.IsZero()) return nullptr;
  return datetime::Format(t);
}

// Every failure becomes an Error: invalid JSON, a top level that is not an object, or any
// exception that `fill` throws, such as a wrongly typed value or a time that cannot be parsed.
// Missing keys leave T's defaults.
template <typename T, typename Fill>
std::expected<T, Error> Decode(std::string_view text, Fill fill) {
  auto doc = json::Parse<ordered_json>(text);
  if (!doc) return Fail(fmt::format("not valid JSON: {}", doc.error().text()));
  if (!doc->is_object()) return Fail("not a JSON object");
  T out;
  try {
    fill(*doc, out);
  } catch (const std::exception& e) {
    return Fail(fmt::format("unexpected contents: {}", e.what()));
  }
  return out;
}

// Missing keys and nulls leave the zero value; a value of another type throws.
template <typename V>
void Read(const ordered_json& doc, const char* key, V& out) {
  auto it = doc.find(key);
  if (it != doc.end() && !it->is_null()) out = it->get<V>();
}

// A missing key, a null or "" leaves `out` unchanged; text that datetime::Parse rejects throws an
// error that names the key.
void ReadTime(const ordered_json& doc, const char* key, datetime::Time& out) {
  std::string text;
  Read(doc, key, text);
  if (text.empty()) return;
  auto parsed = datetime::Parse(text);
  if (!parsed) throw std::invalid_argument(fmt::format("\"{}\": {}", key, parsed.error().text()));
  out = *parsed;
}

template <typename T, typename DecodeFn>
std::optional<T> Load(const std::string& path, DecodeFn decode) {
  // A missing file is normal when there is no watch or last good agent, so only other read errors
  // are logged.
  auto text = cio::StringReadTruncated(path, kMaxFile);
  if (!text) {
    if (!text.error().Is(ErrorKind::kNotFound)) log::Warn().Println("Failed to read", path, text.error());
    return std::nullopt;
  }
  auto decoded = decode(*text);
  // A file that cannot be decoded is treated as absent, so the caller carries on without the
  // record.
  if (!decoded) {
    log::Warn().Println("Ignoring unreadable", path, decoded.error());
    return std::nullopt;
  }
  return std::move(*decoded);
}

}  // namespace

std::string EncodeWatch(const WatchState& s) {
  return json::Dump(ordered_json{{"executable", s.Executable},
                                 {"version", s.Version},
                                 {"since", TimeJson(s.Since)},
                                 {"failures", s.Failures},
                                 {"previousCheckedIn", s.PreviousCheckedIn},
                                 {"checkedIn", s.CheckedIn}});
}

std::expected<WatchState, Error> DecodeWatch(std::string_view text) {
  return Decode<WatchState>(text, [](const ordered_json& doc, WatchState& s) {
    Read(doc, "executable", s.Executable);
    Read(doc, "version", s.Version);
    ReadTime(doc, "since", s.Since);
    Read(doc, "failures", s.Failures);
    Read(doc, "previousCheckedIn", s.PreviousCheckedIn);
    Read(doc, "checkedIn", s.CheckedIn);
  });
}

std::string EncodeLastGood(const LastGood& r) {
  return json::Dump(ordered_json{{"executable", r.Executable},
                                 {"defaultAgent", r.DefaultAgent},
                                 {"recordedAt", TimeJson(r.RecordedAt)}});
}

std::expected<LastGood, Error> DecodeLastGood(std::string_view text) {
  return Decode<LastGood>(text, [](const ordered_json& doc, LastGood& r) {
    Read(doc, "executable", r.Executable);
    Read(doc, "defaultAgent", r.DefaultAgent);
    ReadTime(doc, "recordedAt", r.RecordedAt);
  });
}

std::optional<WatchState> LoadWatch(const std::string& dataDir) {
  return Load<WatchState>(platform::JoinPath(dataDir, kWatchFile), DecodeWatch);
}

// Written with kSync so the watch survives a restart of this program.
Status SaveWatch(const std::string& dataDir, const WatchState& state) {
  return cio::StringWrite(EncodeWatch(state), platform::JoinPath(dataDir, kWatchFile), 0644,
                          cio::Durability::kSync);
}

void RemoveWatch(const std::string& dataDir) {
  const std::string path = platform::JoinPath(dataDir, kWatchFile);
  // A file that is already gone counts as removed.
  if (auto st = platform::Remove(path); !st && !st.error().Is(ErrorKind::kNotFound)) {
    log::Warn().Println("Failed to remove", path, st.error());
  }
}

std::optional<LastGood> LoadLastGood(const std::string& dataDir) {
  return Load<LastGood>(platform::JoinPath(dataDir, kLastGoodFile), DecodeLastGood);
}

Status SaveLastGood(const std::string& dataDir, const LastGood& record) {
  return cio::StringWrite(EncodeLastGood(record), platform::JoinPath(dataDir, kLastGoodFile), 0644,
                          cio::Durability::kSync);
}

std::string DefaultAgentPrint(const std::string& path) {
  auto st = platform::StatForPoll(path);
  if (!st) return "";
  return fmt::format("{} {} {}", st->identity, st->size, st->mtimeNs);
}

// Example: with dataDir "/d", "/d/modules/corvantis-config/2.2.0/corvantis-config" has the version
// directory ".../2.2.0", whose parent equals JoinPath("/d", "modules", "corvantis-config"), so
// "2.2.0" is returned. The paths are compared as text, so the same directory spelled another way
// gives "".
std::string StoreVersionOf(const std::string& dataDir, const std::string& executable) {
  const std::string name = "corvantis-config";
  if (platform::BaseName(executable) != name + std::string(platform::kExeSuffix)) return "";
  const std::string versionDir = platform::DirName(executable);
  const std::string version = platform::BaseName(versionDir);
  if (version.empty() || version == "." || version == "..") return "";
  if (platform::DirName(versionDir) != platform::JoinPath(dataDir, "modules", name)) return "";
  return version;
}

// The pid must match so that a check-in that an earlier agent left in the state file is not
// credited to this one; a file that cannot be read or decoded counts as no check-in.
bool AgentCheckedIn(const std::string& dataDir, int64_t pid) {
  auto text = cio::StringReadTruncated(platform::JoinPath(dataDir, status::kAgentStateFile), kMaxAgentState);
  if (!text) return false;
  auto state = status::DecodeAgentState(*text);
  return state && state->Pid == pid && !state->Registration.LastSuccessAt.IsZero();
}

}  // namespace corvantis::base
