#include "common/ipc/message.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstring>
#include <utility>

#include "common/json/json.h"
#include "common/text/text.h"

namespace corvantis::ipc {
namespace {

using nlohmann::ordered_json;

// ---- base64 ----

void AppendBase64(std::string& out, std::string_view data) {
  const size_t start = out.size();
  const size_t encoded = 4 * ((data.size() + 2) / 3);
  out.resize(start + encoded + 1);  // EVP_EncodeBlock writes a terminating NUL
  const int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                      reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(start + static_cast<size_t>(n));
}

std::unexpected<Error> IllegalBase64() { return Fail("illegal base64 data"); }

// Decodes standard base64 with padding; carriage returns and line feeds anywhere are skipped.
std::expected<std::string, Error> DecodeBase64(std::string_view text) {
  std::string stripped;
  // Two plain searches: find_first_of would test every byte against the set one call at a time.
  if (text.find('\n') != std::string_view::npos || text.find('\r') != std::string_view::npos) {
    stripped.reserve(text.size());
    for (char c : text) {
      if (c != '\r' && c != '\n') stripped += c;
    }
    text = stripped;
  }
  if (text.empty()) return std::string();
  if (text.size() % 4 != 0) return IllegalBase64();
  // Padding only at the very end; the decoder below would take "=" elsewhere for zero bits.
  size_t padding = 0;
  while (padding < 2 && text[text.size() - 1 - padding] == '=') ++padding;
  if (text.substr(0, text.size() - padding).find('=') != std::string_view::npos) return IllegalBase64();
  std::string out(text.size() / 4 * 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) != out.size()) return IllegalBase64();
  out.resize(out.size() - padding);
  return out;
}

// ---- JSON decoding with keys matched without regard to letter case ----

std::unexpected<Error> TypeError(std::string_view member, std::string_view want, const ordered_json& got) {
  return Fail(fmt::format("cannot decode {}: expected {}, got {}", member, want, got.type_name()));
}

// Each Decode leaves `out` alone for a JSON null, as an absent key would.
Status Decode(std::string_view member, const ordered_json& v, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(member, "string", v);
  out = v.get<std::string>();
  return {};
}

Status Decode(std::string_view member, const ordered_json& v, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return TypeError(member, "boolean", v);
  out = v.get<bool>();
  return {};
}

Status Decode(std::string_view member, const ordered_json& v, std::vector<std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_array()) return TypeError(member, "array", v);
  std::vector<std::string> items;
  for (const auto& item : v) {
    if (!item.is_string()) return TypeError(member, "array of strings", v);
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
  return {};
}

Status Decode(std::string_view member, const ordered_json& v, std::map<std::string, std::string>& out) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(member, "object", v);
  std::map<std::string, std::string> items;
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (!it.value().is_string()) return TypeError(member, "object of strings", v);
    items[it.key()] = it.value().get<std::string>();
  }
  out = std::move(items);
  return {};
}

Status Decode(std::string_view member, const ordered_json& v, datetime::Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(member, "string", v);
  auto t = datetime::Parse(v.get_ref<const std::string&>());
  if (!t) return Fail(t.error());
  out = *t;
  return {};
}

// Walks the keys of object `v` in order, handing each value to the field whose name matches it; a later
// key for the same field wins, unknown keys are skipped.
template <typename Json, typename Fields>
Status DecodeObject(std::string_view member, Json& v, Fields&& fields) {
  if (!v.is_object()) return TypeError(member, "object", v);
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (auto st = fields(it.key(), it.value()); !st) return st;
  }
  return {};
}

Status Decode(std::string_view member, const ordered_json& v, RegistrationData& out) {
  return DecodeObject(member, v, [&out](std::string_view key, const ordered_json& value) -> Status {
    if (text::EqualFold(key, "Auth")) return Decode("Auth", value, out.Auth);
    if (text::EqualFold(key, "Agent")) return Decode("Agent", value, out.Agent);
    if (text::EqualFold(key, "SystemId")) return Decode("SystemId", value, out.SystemId);
    if (text::EqualFold(key, "Expiration")) return Decode("Expiration", value, out.Expiration);
    return {};
  });
}

// The keys of conf::to_json.
Status Decode(std::string_view member, const ordered_json& v, conf::Config& out) {
  return DecodeObject(member, v, [&out](std::string_view key, const ordered_json& value) -> Status {
    if (text::EqualFold(key, "account")) return Decode("account", value, out.Account);
    if (text::EqualFold(key, "key")) return Decode("key", value, out.Key);
    if (text::EqualFold(key, "intake")) return Decode("intake", value, out.Intake);
    if (text::EqualFold(key, "tags")) return Decode("tags", value, out.Tags);
    if (text::EqualFold(key, "docker")) return Decode("docker", value, out.Docker);
    if (text::EqualFold(key, "kubernetes")) return Decode("kubernetes", value, out.Kubernetes);
    if (text::EqualFold(key, "orderedTags")) return Decode("orderedTags", value, out.OrderedTagKeys);
    if (text::EqualFold(key, "canary")) return Decode("canary", value, out.Canary);
    if (text::EqualFold(key, "projects")) return Decode("projects", value, out.Projects);
    if (text::EqualFold(key, "httpProxy")) return Decode("httpProxy", value, out.HttpProxy);
    if (text::EqualFold(key, "httpsProxy")) return Decode("httpsProxy", value, out.HttpsProxy);
    return {};
  });
}

// A null member stays absent; an object fills the member, starting from what it holds.
template <typename T>
Status DecodeOptional(std::string_view member, const ordered_json& v, std::optional<T>& out) {
  if (v.is_null()) return {};
  T value = out.value_or(T{});
  if (auto st = Decode(member, v, value); !st) return st;
  out = std::move(value);
  return {};
}

}  // namespace

void to_json(ordered_json& j, const RegistrationData& r) {
  j = ordered_json::object();
  j["Auth"] = r.Auth;
  j["Agent"] = r.Agent;
  j["SystemId"] = r.SystemId;
  j["Expiration"] = datetime::Format(r.Expiration);
}

Status ProtocolMessage::AppendLine(std::string& out) const {
  // The four members are written one after the other, so the settings (which may be large) are dumped
  // in place rather than copied into a new document first.
  std::string text;
  try {
    text = "{\"Registration\":";
    text += Registration ? json::Dump(ordered_json(*Registration)) : "null";
    text += ",\"Config\":";
    text += Config ? json::Dump(ordered_json(*Config)) : "null";
    text += ",\"Settings\":";
    text += json::Dump(Settings);
    text += ",\"Heartbeat\":";
    text += Heartbeat ? "true}" : "false}";
  } catch (const ordered_json::exception& e) {
    return Fail(e.what());
  }
  out.reserve(out.size() + messagePrefix.size() + 4 * (text.size() + 2) / 3 + 1);
  out += messagePrefix;
  AppendBase64(out, text);
  out += '\n';
  return {};
}

std::expected<std::string, Error> ProtocolMessage::Marshal() const {
  std::string line;
  if (auto st = AppendLine(line); !st) return Fail(st.error());
  line.erase(0, messagePrefix.size());
  return line;
}

Status ProtocolMessage::Unmarshal(std::string_view marshaled) {
  if (!marshaled.empty()) marshaled.remove_suffix(1);
  auto text = DecodeBase64(marshaled);
  if (!text) return Fail(text.error());
  auto j = json::Parse<ordered_json>(*text);
  if (!j) return Fail(j.error());
  if (j->is_null()) return {};
  return DecodeObject("protocol message", *j, [this](std::string_view key, ordered_json& value) -> Status {
    if (text::EqualFold(key, "Registration")) return DecodeOptional("Registration", value, Registration);
    if (text::EqualFold(key, "Config")) return DecodeOptional("Config", value, Config);
    if (text::EqualFold(key, "Settings")) {
      Settings = std::move(value);
      return {};
    }
    if (text::EqualFold(key, "Heartbeat")) return Decode("Heartbeat", value, Heartbeat);
    return {};
  });
}

bool ProtocolMessage::HasInitialData() const { return Registration && Config && !Settings.is_null(); }

std::string ProtocolMessage::String() const {
  return fmt::format("{{Registration:{} Config:{} Settings:{} Heartbeat:{}}}",
                     Registration ? "present" : "absent", Config ? "{" + Config->String() + "}" : "absent",
                     json::Dump(Settings), Heartbeat);
}

}  // namespace corvantis::ipc
