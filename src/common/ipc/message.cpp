#include "common/ipc/message.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "common/json/json.h"
#include "common/text/base64.h"
#include "common/text/text.h"

namespace corvantis::ipc {
namespace {

using nlohmann::ordered_json;

// ---- base64 ----

std::unexpected<Error> IllegalBase64() { return Fail("illegal base64 data"); }

// Decodes standard base64 with padding; carriage returns and line feeds anywhere are skipped, any other
// character outside the alphabet (spaces and tabs too) makes the text illegal.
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
  auto out = text::DecodeBase64(text);
  if (!out) return IllegalBase64();
  return std::move(*out);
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

// Hands one member of a message to the field whose name matches its key; unknown keys are skipped.
Status DecodeMember(ProtocolMessage& m, std::string_view key, ordered_json& value) {
  if (text::EqualFold(key, "Registration")) return DecodeOptional("Registration", value, m.Registration);
  if (text::EqualFold(key, "Config")) return DecodeOptional("Config", value, m.Config);
  if (text::EqualFold(key, "Settings")) {
    m.Settings = std::move(value);
    return {};
  }
  if (text::EqualFold(key, "Heartbeat")) return Decode("Heartbeat", value, m.Heartbeat);
  return {};
}

// ---- the message's own JSON, without building what it does not need ----
//
// nlohmann reads and writes a character at a time through its input and output adapters, and reading
// records every character a second time for its error texts: a 64 KiB settings string costs about a
// millisecond each way. The message is one flat object whose large part is nearly always a plain string,
// so writing and reading take a short cut for exactly that and leave everything else to json::Dump and
// json::Parse. Whatever the short cut does not recognise is read the old way, from the start, so the
// decoding rules and the error texts are those of json::Parse.

// True when `s` is written as JSON by copying it between quotes: printable ASCII without quote or
// backslash. json::Dump writes such a string the same way, and json::Parse reads it back unchanged.
// Eight bytes at a time: each test below is exact for a word whose bytes are all below 0x80.
bool IsPlainString(std::string_view s) {
  constexpr uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  const auto hasZero = [](uint64_t w) { return (w - ones) & ~w & highs; };
  size_t i = 0;
  for (; i + 8 <= s.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, s.data() + i, 8);
    if ((w & highs) | ((w - 0x20 * ones) & ~w & highs) | hasZero(w ^ ('"' * ones)) |
        hasZero(w ^ ('\\' * ones))) {
      return false;
    }
  }
  for (; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A cursor over the JSON text of one message. Each Skip... returns false when the text is not what the
// short cut expects; the caller then reads the whole text the old way.
class FlatReader {
 public:
  explicit FlatReader(std::string_view text) : text_(text) {}

  void SkipSpace() {
    while (pos_ < text_.size() && IsJsonSpace(text_[pos_])) ++pos_;
  }
  bool AtEnd() const { return pos_ == text_.size(); }
  bool Take(char c) {
    if (pos_ == text_.size() || text_[pos_] != c) return false;
    ++pos_;
    return true;
  }

  // A string whose body is `*body` (escapes left as they are).
  bool String(std::string_view* body) {
    if (!Take('"')) return false;
    const size_t start = pos_;
    for (;;) {
      const size_t quote = text_.find('"', pos_);
      if (quote == std::string_view::npos) return false;
      size_t backslashes = 0;
      while (quote - backslashes > start && text_[quote - backslashes - 1] == '\\') ++backslashes;
      pos_ = quote + 1;
      if (backslashes % 2 == 0) {
        *body = text_.substr(start, quote - start);
        return true;
      }
    }
  }

  // One value, its text in `*value`: a string, an array or object with its brackets matched (strings
  // inside skipped), or a literal or number up to the next delimiter. Only the extent is found here; the
  // value is checked when it is read. Nesting of `nested` or more levels is left to the old way, which
  // reports it the way json::Parse does.
  bool Value(std::string_view* value, int nested) {
    const size_t start = pos_;
    if (pos_ == text_.size()) return false;
    const char c = text_[pos_];
    if (c == '"') {
      std::string_view body;
      if (!String(&body)) return false;
    } else if (c == '[' || c == '{') {
      int depth = 0;
      do {
        if (pos_ == text_.size()) return false;
        const char d = text_[pos_];
        if (d == '"') {
          std::string_view body;
          if (!String(&body)) return false;
          continue;
        }
        if (d == '[' || d == '{') {
          if (++depth >= nested) return false;
        } else if (d == ']' || d == '}') {
          --depth;
        }
        ++pos_;
      } while (depth > 0);
    } else {
      while (pos_ < text_.size() && !IsJsonSpace(text_[pos_]) && text_[pos_] != ',' && text_[pos_] != '}' &&
             text_[pos_] != ']') {
        ++pos_;
      }
      if (pos_ == start) return false;
    }
    *value = text_.substr(start, pos_ - start);
    return true;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Whether `c` can open a JSON value. A value read on its own must open with one: json::Parse skips a
// byte-order mark before a whole text, which inside an object is an error.
bool OpensValue(char c) {
  return c == '"' || c == '[' || c == '{' || c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' ||
         c == 'n';
}

// The value whose text is `text`, read as json::Parse reads it in its place inside the message, with
// plain strings and the three literals taken directly. Empty when json::Parse fails on it, or when the
// text does not open as a value (the caller then reads the whole text, whose error that is).
std::optional<ordered_json> ReadValue(std::string_view text) {
  if (text.empty() || !OpensValue(text.front())) return std::nullopt;
  if (text.size() >= 2 && text.front() == '"') {
    const std::string_view body = text.substr(1, text.size() - 2);
    if (IsPlainString(body)) return ordered_json(std::string(body));
  }
  if (text == "null") return ordered_json(nullptr);
  if (text == "true") return ordered_json(true);
  if (text == "false") return ordered_json(false);
  auto j = json::Parse<ordered_json>(text);
  if (!j) return std::nullopt;
  return std::move(*j);
}

// The members of a message's JSON object in order, each key once (a repeated key keeps its first place
// and takes the last value, as in a parsed ordered_json). Empty when the text is anything but an object
// of well-formed values with plain keys; the caller then reads it the old way.
std::optional<std::vector<std::pair<std::string_view, ordered_json>>> ReadFlatObject(std::string_view text) {
  FlatReader r(text);
  std::vector<std::pair<std::string_view, ordered_json>> members;
  r.SkipSpace();
  if (!r.Take('{')) return std::nullopt;
  r.SkipSpace();
  if (!r.Take('}')) {
    do {
      r.SkipSpace();
      std::string_view key, value;
      if (!r.String(&key) || !IsPlainString(key)) return std::nullopt;
      r.SkipSpace();
      if (!r.Take(':')) return std::nullopt;
      r.SkipSpace();
      if (!r.Value(&value, json::kMaxDepth)) return std::nullopt;
      auto v = ReadValue(value);
      if (!v) return std::nullopt;
      auto same =
          std::find_if(members.begin(), members.end(), [key](const auto& m) { return m.first == key; });
      if (same != members.end()) {
        same->second = std::move(*v);
      } else {
        members.emplace_back(key, std::move(*v));
      }
      r.SkipSpace();
    } while (r.Take(','));
    if (!r.Take('}')) return std::nullopt;
  }
  r.SkipSpace();
  if (!r.AtEnd()) return std::nullopt;
  return members;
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
  // The JSON text in three pieces: the settings (which may be large) between the small head and tail,
  // encoded from where they lie when they are a plain string.
  std::string head, settings, tail;
  std::string_view settingsText;
  try {
    head = "{\"Registration\":";
    head += Registration ? json::Dump(ordered_json(*Registration)) : "null";
    head += ",\"Config\":";
    head += Config ? json::Dump(ordered_json(*Config)) : "null";
    head += ",\"Settings\":";
    if (Settings.is_string() && IsPlainString(Settings.get_ref<const std::string&>())) {
      settingsText = Settings.get_ref<const std::string&>();
      head += '"';
      tail = "\"";
    } else {
      settings = json::Dump(Settings);
      settingsText = settings;
    }
    tail += Heartbeat ? ",\"Heartbeat\":true}" : ",\"Heartbeat\":false}";
  } catch (const ordered_json::exception& e) {
    return Fail(e.what());
  }
  const size_t length = head.size() + settingsText.size() + tail.size();
  out.reserve(out.size() + messagePrefix.size() + 4 * ((length + 2) / 3) + 1);
  out += messagePrefix;
  text::Base64Encoder base64(out);
  base64.Append(head);
  base64.Append(settingsText);
  base64.Append(tail);
  base64.Finish();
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
  return UnmarshalJson(*text);
}

Status ProtocolMessage::UnmarshalJson(std::string_view text) {
  if (auto members = ReadFlatObject(text)) {
    for (auto& [key, value] : *members) {
      if (auto st = DecodeMember(*this, key, value); !st) return st;
    }
    return {};
  }
  return UnmarshalJsonWhole(text);
}

Status ProtocolMessage::UnmarshalJsonWhole(std::string_view text) {
  auto j = json::Parse<ordered_json>(text);
  if (!j) return Fail(j.error());
  if (j->is_null()) return {};
  return DecodeObject("protocol message", *j, [this](std::string_view key, ordered_json& value) {
    return DecodeMember(*this, key, value);
  });
}

bool ProtocolMessage::HasInitialData() const { return Registration && Config && !Settings.is_null(); }

std::string ProtocolMessage::String() const {
  return fmt::format("{{Registration:{} Config:{} Settings:{} Heartbeat:{}}}",
                     Registration ? "present" : "absent", Config ? "{" + Config->String() + "}" : "absent",
                     json::Dump(Settings), Heartbeat);
}

}  // namespace corvantis::ipc
