/*
 * Converts the agent, base and rollback records to and from their JSON file forms. Each encoder
 * builds an ordered_json, whose keys keep their insertion order, and passes it to json::Dump;
 * times go through TimeJson. Each decoder hands Decode a lambda that fills a default record with
 * the Read overloads. Decode turns any parse failure or exception thrown while filling into a
 * single error. The key names in each encoder must match those its decoder reads.
 */
#include "common/status/state.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "common/json/json.h"

namespace corvantis::status {
namespace {

using nlohmann::ordered_json;

ordered_json TimeJson(datetime::Time t) {
  // An unset (zero) time is written as null, and Read leaves the zero value for null, so an
  // unknown time survives a round trip unchanged.
  if (t.IsZero()) return nullptr;
  return datetime::Format(t);
}

// Reading: every field goes through one of these, which leave the zero value for a missing key or a null
// and throw a JSON type error (turned into the decoder's error) for a value of another type.
void Read(const ordered_json& object, const char* key, std::string& out) {
  auto it = object.find(key);
  if (it != object.end() && !it->is_null()) out = it->get<std::string>();
}

void Read(const ordered_json& object, const char* key, int64_t& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  // nlohmann's get<int64_t> would silently truncate a float such as 300.5, so non-integers are
  // refused here with an error that names the key.
  if (!it->is_number_integer()) throw std::invalid_argument(fmt::format("\"{}\" is not an integer", key));
  out = it->get<int64_t>();
}

void Read(const ordered_json& object, const char* key, bool& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  // Checked here so that the error names the key rather than reporting a bare JSON type error.
  if (!it->is_boolean()) throw std::invalid_argument(fmt::format("\"{}\" is not a boolean", key));
  out = it->get<bool>();
}

void Read(const ordered_json& object, const char* key, datetime::Time& out) {
  auto it = object.find(key);
  if (it == object.end() || it->is_null()) return;
  // A non-string value makes get<std::string> throw, which Decode catches; a string the date-time
  // parser rejects fails with the key and the parser's reason.
  auto parsed = datetime::Parse(it->get<std::string>());
  if (!parsed) throw std::invalid_argument(fmt::format("\"{}\": {}", key, parsed.error().text()));
  out = *parsed;
}

const ordered_json& Object(const ordered_json& value, const char* what) {
  if (!value.is_object()) throw std::invalid_argument(fmt::format("{} is not a JSON object", what));
  return value;
}

// Parses `text` and hands its top-level object to `fill`; any failure becomes the one error.
template <typename T, typename Fill>
std::expected<T, Error> Decode(std::string_view text, Fill fill) {
  auto doc = json::Parse<ordered_json>(text);
  // Syntax errors are reported apart from content errors, so the message tells a corrupt file from
  // one with the wrong shape.
  if (!doc) return Fail(fmt::format("not valid JSON: {}", doc.error().text()));
  // Starts from the record's defaults, so every key the fill does not set keeps its zero value; on
  // failure the partly filled record is discarded.
  T out;
  try {
    fill(Object(*doc, "the document"), out);
  } catch (const std::exception& e) {
    return Fail(fmt::format("unexpected contents: {}", e.what()));
  }
  return out;
}

}  // namespace

std::chrono::nanoseconds CheckinInterval(int64_t checkinIn, std::chrono::nanoseconds unit) {
  // With the default one-second unit, a checkinIn of 300 gives 300 s, while 0 or -5 gives zero.
  if (checkinIn <= 0 || unit.count() <= 0) return std::chrono::nanoseconds(0);
  // The comparison divides the cap by the unit instead of multiplying checkinIn, so a huge value
  // cannot overflow first. The cap is 876000 h, or 3,153,600,000 s, so a checkinIn of
  // 3,153,600,001 returns the cap.
  if (checkinIn > kMaxCheckinInterval / unit) return kMaxCheckinInterval;
  return checkinIn * unit;
}

std::string EncodeAgentState(const AgentState& s) {
  const CheckinState& r = s.Registration;
  // An explicit array makes a record with no modules write [] rather than null.
  ordered_json modules = ordered_json::array();
  for (const ModuleState& m : s.Modules) {
    // The Group field is written under the key "pgid", and the decoder reads it back from that
    // same key.
    modules.push_back({{"name", m.Name},
                       {"version", m.Version},
                       {"state", m.State},
                       {"pid", m.Pid},
                       {"pgid", m.Group},
                       {"startTicks", m.StartTicks},
                       {"startedAt", TimeJson(m.StartedAt)},
                       {"restarts", m.Restarts},
                       {"lastMessageAt", TimeJson(m.LastMessageAt)},
                       {"lastError", m.LastError}});
  }
  // Each inner two-element list whose first element is a string becomes a key/value pair, so
  // "registration" is written as a nested object.
  ordered_json doc = {{"version", s.Version},
                      {"pid", s.Pid},
                      {"startedAt", TimeJson(s.StartedAt)},
                      {"configFile", s.ConfigFile},
                      {"writtenAt", TimeJson(s.WrittenAt)},
                      {"registration",
                       {{"agent", r.Agent},
                        {"expiration", TimeJson(r.Expiration)},
                        {"checkinIn", r.CheckinIn},
                        {"lastCheckinAt", TimeJson(r.LastCheckinAt)},
                        {"lastOutcome", r.LastOutcome},
                        {"lastSuccessAt", TimeJson(r.LastSuccessAt)},
                        {"consecutiveErrors", r.ConsecutiveErrors},
                        {"nextCheckinAt", TimeJson(r.NextCheckinAt)},
                        {"expired", r.Expired}}},
                      {"modules", std::move(modules)}};
  return json::Dump(doc);
}

std::string EncodeBaseState(const BaseState& s) {
  ordered_json doc = {{"version", s.Version},
                      {"pid", s.Pid},
                      {"startedAt", TimeJson(s.StartedAt)},
                      {"agentExecutable", s.AgentExecutable},
                      {"agentPid", s.AgentPid},
                      {"agentStartedAt", TimeJson(s.AgentStartedAt)}};
  return json::Dump(doc);
}

std::expected<AgentState, Error> DecodeAgentState(std::string_view text) {
  return Decode<AgentState>(text, [](const ordered_json& doc, AgentState& s) {
    Read(doc, "version", s.Version);
    Read(doc, "pid", s.Pid);
    Read(doc, "startedAt", s.StartedAt);
    Read(doc, "configFile", s.ConfigFile);
    Read(doc, "writtenAt", s.WrittenAt);
    // A missing or null "registration" leaves the zero CheckinState, while any other non-object
    // value fails the whole decode.
    if (auto it = doc.find("registration"); it != doc.end() && !it->is_null()) {
      const ordered_json& reg = Object(*it, "\"registration\"");
      CheckinState& r = s.Registration;
      Read(reg, "agent", r.Agent);
      Read(reg, "expiration", r.Expiration);
      Read(reg, "checkinIn", r.CheckinIn);
      Read(reg, "lastCheckinAt", r.LastCheckinAt);
      Read(reg, "lastOutcome", r.LastOutcome);
      Read(reg, "lastSuccessAt", r.LastSuccessAt);
      Read(reg, "consecutiveErrors", r.ConsecutiveErrors);
      Read(reg, "nextCheckinAt", r.NextCheckinAt);
      Read(reg, "expired", r.Expired);
    }
    if (auto it = doc.find("modules"); it != doc.end() && !it->is_null()) {
      if (!it->is_array()) throw std::invalid_argument("\"modules\" is not a JSON array");
      for (const ordered_json& entry : *it) {
        const ordered_json& m = Object(entry, "a module");
        // Modules keep the order they have in the file; one bad entry fails the whole decode, not
        // just that entry.
        ModuleState& out = s.Modules.emplace_back();
        Read(m, "name", out.Name);
        Read(m, "version", out.Version);
        Read(m, "state", out.State);
        Read(m, "pid", out.Pid);
        Read(m, "pgid", out.Group);
        Read(m, "startTicks", out.StartTicks);
        Read(m, "startedAt", out.StartedAt);
        Read(m, "restarts", out.Restarts);
        Read(m, "lastMessageAt", out.LastMessageAt);
        Read(m, "lastError", out.LastError);
      }
    }
  });
}

std::expected<BaseState, Error> DecodeBaseState(std::string_view text) {
  return Decode<BaseState>(text, [](const ordered_json& doc, BaseState& s) {
    Read(doc, "version", s.Version);
    Read(doc, "pid", s.Pid);
    Read(doc, "startedAt", s.StartedAt);
    Read(doc, "agentExecutable", s.AgentExecutable);
    Read(doc, "agentPid", s.AgentPid);
    Read(doc, "agentStartedAt", s.AgentStartedAt);
  });
}

std::string EncodeRollbackState(const RollbackState& s) {
  ordered_json doc = {{"executable", s.Executable},
                      {"version", s.Version},
                      {"reason", s.Reason},
                      {"rolledBackAt", TimeJson(s.RolledBackAt)},
                      {"runningInstead", s.RunningInstead}};
  return json::Dump(doc);
}

std::expected<RollbackState, Error> DecodeRollbackState(std::string_view text) {
  return Decode<RollbackState>(text, [](const ordered_json& doc, RollbackState& s) {
    Read(doc, "executable", s.Executable);
    Read(doc, "version", s.Version);
    Read(doc, "reason", s.Reason);
    Read(doc, "rolledBackAt", s.RolledBackAt);
    Read(doc, "runningInstead", s.RunningInstead);
  });
}

}  // namespace corvantis::status
