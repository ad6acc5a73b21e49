/*
 * Converts between JSON text and the registration records: DecodeCheckinResponse and
 * DecodeRegistration parse the text with parseObject and fill the shared CheckinResponse part
 * through decodeResponseInto, and EncodeRegistration and String build the file's form with
 * registrationJson. Each read helper leaves its output untouched when the key is missing or null
 * and fails on a wrong JSON type, so a decoded record keeps its default values for whatever the
 * text omits. Encoding uses an ordered_json object so the keys come out in the order they are
 * inserted.
 */
#include "tessary/registrar/registration.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <utility>

#include "common/json/json.h"

namespace corvantis::tessary::registrar {

namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;

// A decoding failure of one key: "<key>: <what was wrong>".
std::unexpected<Error> typeError(std::string_view key, std::string_view want, const Json& got) {
  // For example, a number under "agent" gives: json: cannot decode number into "agent" (text).
  return Fail(fmt::format("json: cannot decode {} into \"{}\" ({})", got.type_name(), key, want));
}

// The value under `key`, or nullptr when it is missing or null.
const Json* field(const Json& obj, const char* key) {
  auto it = obj.find(key);
  // A null counts as missing, so callers keep their default instead of failing on it.
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

Status readText(const Json& obj, const char* key, std::string& out) {
  const Json* v = field(obj, key);
  if (!v) return {};
  if (!v->is_string()) return typeError(key, "text", *v);
  out = v->get<std::string>();
  return {};
}

Status readBool(const Json& obj, const char* key, bool& out) {
  const Json* v = field(obj, key);
  if (!v) return {};
  if (!v->is_boolean()) return typeError(key, "boolean", *v);
  out = v->get<bool>();
  return {};
}

Status readInt(const Json& obj, const char* key, int64_t& out) {
  const Json* v = field(obj, key);
  if (!v) return {};
  // is_number_integer is true for unsigned values too, so unsigned values are excluded here and
  // range-checked below; floating-point numbers such as 1.5 match neither branch and fail.
  if (v->is_number_integer() && !v->is_number_unsigned()) {
    out = v->get<int64_t>();
    return {};
  }
  // Unsigned values up to INT64_MAX are accepted; 9223372036854775808 and above fail rather than
  // wrap.
  if (v->is_number_unsigned() && v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get<uint64_t>());
    return {};
  }
  return typeError(key, "64-bit integer", *v);
}

Status readTime(const Json& obj, const char* key, datetime::Time& out) {
  const Json* v = field(obj, key);
  if (!v) return {};
  if (!v->is_string()) return typeError(key, "RFC 3339 date-time", *v);
  auto t = datetime::Parse(v->get<std::string>());
  // The parse error is returned as it is, without the key name that typeError would add.
  if (!t) return Fail(t.error());
  out = *t;
  return {};
}

Status readObject(const Json& obj, const char* key, const Json*& out) {
  out = field(obj, key);
  if (out && !out->is_object()) return typeError(key, "object", *out);
  return {};
}

std::expected<std::optional<ModuleLocation>, Error> decodeLocation(const Json& obj, const char* key) {
  const Json* v = nullptr;
  if (auto s = readObject(obj, key, v); !s) return Fail(s.error());
  // A missing or null location is an empty optional, not an error.
  if (!v) return std::optional<ModuleLocation>{};
  ModuleLocation loc;
  Status s = readText(*v, "url", loc.Url);
  if (s) s = readText(*v, "hash", loc.Hash);
  if (s) s = readText(*v, "version", loc.Version);
  if (!s) return Fail(s.error());
  return std::optional<ModuleLocation>(std::move(loc));
}

std::expected<std::optional<ModuleInfo>, Error> decodeModuleInfo(const Json& v) {
  // A null entry stays in the map as an empty optional, the "no settings this time" case.
  if (v.is_null()) return std::optional<ModuleInfo>{};
  if (!v.is_object()) return typeError("modules", "object", v);
  ModuleInfo info;
  if (auto s = readBool(v, "enabled", info.Enabled); !s) return Fail(s.error());
  auto loc = decodeLocation(v, "location");
  if (!loc) return Fail(loc.error());
  info.Location = std::move(*loc);
  // find is used here rather than field, so an explicit null under "settings" is kept as a null
  // value.
  if (auto it = v.find("settings"); it != v.end()) info.Settings = *it;
  return std::optional<ModuleInfo>(std::move(info));
}

Status decodeResponseInto(const Json& obj, CheckinResponse& out) {
  if (auto s = readText(obj, "agent", out.Agent); !s) return s;
  auto config = decodeLocation(obj, "configModule");
  if (!config) return Fail(config.error());
  out.ConfigModule = std::move(*config);
  const Json* modules = nullptr;
  if (auto s = readObject(obj, "modules", modules); !s) return s;
  if (modules) {
    ModuleMap map;
    for (const auto& [name, value] : modules->items()) {
      auto info = decodeModuleInfo(value);
      if (!info) return Fail(info.error());
      map[name] = std::move(*info);
    }
    out.Modules = std::move(map);
  }
  // Keys are read in a fixed order, and the first failure returns, leaving the keys read so far
  // already written into `out`.
  if (auto s = readInt(obj, "checkinIn", out.CheckinIn); !s) return s;
  if (auto s = readTime(obj, "expiration", out.Expiration); !s) return s;
  const Json* account = nullptr;
  if (auto s = readObject(obj, "account", account); !s) return s;
  if (account) {
    CheckinResponseAccount a;
    if (auto s = readBool(*account, "disabled", a.Disabled); !s) return s;
    out.Account = a;
  }
  return {};
}

std::expected<Json, Error> parseObject(std::string_view text) {
  auto j = json::Parse<Json>(text);
  // The message quotes at most the first 64 characters of the input.
  if (!j) return Fail("invalid JSON: " + std::string(text.substr(0, 64)));
  // A top-level null is accepted; the decoders then return a record with every field at its
  // default.
  if (!j->is_null() && !j->is_object()) return typeError("", "object", *j);
  return j;
}

OrderedJson locationJson(const std::optional<ModuleLocation>& loc) {
  if (!loc) return nullptr;
  return OrderedJson{{"url", loc->Url}, {"hash", loc->Hash}, {"version", loc->Version}};
}

// Settings keep their value; their objects are written with sorted keys, as an unordered JSON value is.
// The text parsed is our own: UTF-8, and no deeper than the reply it was read from.
OrderedJson settingsJson(const Json& settings) { return OrderedJson::parse(json::Dump(settings)); }

OrderedJson registrationJson(const Registration& r, std::string_view auth) {
  OrderedJson modules = nullptr;
  if (r.Modules) {
    modules = OrderedJson::object();
    for (const auto& [name, info] : *r.Modules) {  // std::map: sorted by name
      // A null module entry is written back as null, so it survives a save and a reload.
      if (!info) {
        modules[name] = nullptr;
        continue;
      }
      modules[name] = OrderedJson{{"enabled", info->Enabled},
                                  {"location", locationJson(info->Location)},
                                  {"settings", settingsJson(info->Settings)}};
    }
  }
  // Insertion order is the file order shown in the header; changing it changes the saved text.
  OrderedJson j = OrderedJson::object();
  j["agent"] = r.Agent;
  j["configModule"] = locationJson(r.ConfigModule);
  j["modules"] = std::move(modules);
  j["checkinIn"] = r.CheckinIn;
  j["expiration"] = datetime::Format(r.Expiration);
  j["account"] = r.Account ? OrderedJson{{"disabled", r.Account->Disabled}} : OrderedJson(nullptr);
  j["*auth*"] = auth;
  j["*system*"] = r.SystemId;
  j["*account*"] = r.AccountId;
  return j;
}

}  // namespace

// Strictly after: at exactly Expiration the registration is still valid.
bool Registration::IsExpired(datetime::Time now) const { return now > Expiration; }

bool Registration::IsExpired() const { return IsExpired(datetime::Time::Now()); }

// The token is replaced before encoding, so log lines never carry the real one.
std::string Registration::String() const { return json::Dump(registrationJson(*this, "********")); }

std::expected<CheckinResponse, Error> DecodeCheckinResponse(std::string_view body) {
  auto j = parseObject(body);
  if (!j) return Fail(j.error());
  CheckinResponse out;
  if (j->is_null()) return out;
  if (auto s = decodeResponseInto(*j, out); !s) return Fail(s.error());
  return out;
}

std::expected<Registration, Error> DecodeRegistration(std::string_view text) {
  auto j = parseObject(text);
  if (!j) return Fail(j.error());
  Registration out;
  if (j->is_null()) return out;
  Status s = decodeResponseInto(*j, out);
  if (s) s = readText(*j, "*auth*", out.Auth);
  if (s) s = readText(*j, "*system*", out.SystemId);
  if (s) s = readText(*j, "*account*", out.AccountId);
  if (!s) return Fail(s.error());
  // An unusable token is cleared only after every key decoded, so a bad token never fails the
  // load.
  if (!IsUsableToken(out.Auth)) out.Auth.clear();
  return out;
}

bool IsUsableToken(std::string_view token) {
  // char may be signed, so bytes from 0x80 up compare as negative and fail; a space or control
  // byte fails too, and the empty token passes because all_of is true for an empty range.
  return std::all_of(token.begin(), token.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

std::expected<std::string, Error> EncodeRegistration(const Registration& registration) {
  // Dumping throws on text that is not valid UTF-8; the exception is turned into an error result
  // here.
  try {
    return json::Dump(registrationJson(registration, registration.Auth));
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

}  // namespace corvantis::tessary::registrar
