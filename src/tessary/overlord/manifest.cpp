/*
 * Decodes manifest JSON key by key into a ModuleManifest, matching keys without regard to case and
 * failing on the first value of a wrong JSON type or an unreadable created time; String renders
 * the result for log lines.
 */
#include "tessary/overlord/manifest.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/datetime/datetime.h"
#include "common/json/json.h"
#include "common/text/text.h"

namespace corvantis::tessary::overlord {

namespace {

using Json = nlohmann::ordered_json;

// An empty key means the document itself, so the text names the top-level type rather than a key.
Error wrongType(std::string_view key, const Json& v, std::string_view want) {
  if (key.empty()) return Error(fmt::format("manifest is a JSON {}, not an object", v.type_name()));
  return Error(fmt::format("manifest key \"{}\" holds a JSON {}, not {}", key, v.type_name(), want));
}

// A text field: a JSON string, or null for "leave it as it is".
Status decodeText(const Json& v, std::string_view key, std::string& into) {
  // Null keeps whatever an earlier key set: {"exe":"a","EXE":null} leaves Executable as "a".
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(wrongType(key, v, "a string"));
  into = v.get<std::string>();
  return {};
}

}  // namespace

std::expected<ModuleManifest, Error> DecodeModuleManifest(std::string_view text) {
  auto parsed = json::Parse<Json>(text);
  if (!parsed) return Fail(parsed.error());
  const Json& doc = *parsed;
  ModuleManifest m;
  // The text null decodes to an empty manifest, not an error.
  if (doc.is_null()) return m;
  if (!doc.is_object()) return Fail(wrongType("", doc, ""));
  // Later keys win over earlier ones that match the same field, as they come in the text.
  for (const auto& [key, value] : doc.items()) {
    const std::string k = text::AsciiLower(key);
    Status st;
    if (k == "checksums") {
      if (value.is_null()) {
        m.Checksums.clear();
        continue;
      }
      if (!value.is_object()) return Fail(wrongType("checksums", value, "an object of strings"));
      // Entries merge with those of any earlier checksums key, and a null value stores an empty
      // string rather than removing the entry.
      for (const auto& [ck, cv] : value.items()) {
        if (cv.is_null()) {
          m.Checksums[ck] = "";
        } else if (!cv.is_string()) {
          return Fail(wrongType("checksums", cv, "a string"));
        } else {
          m.Checksums[ck] = cv.get<std::string>();
        }
      }
    } else if (k == "module") {
      st = decodeText(value, "module", m.Module);
    } else if (k == "version") {
      st = decodeText(value, "version", m.Version);
    } else if (k == "created") {
      if (value.is_null()) {
        m.Created.reset();
      } else if (!value.is_string()) {
        return Fail(wrongType("created", value, "a date-time string"));
      } else if (!datetime::Parse(value.get<std::string>())) {
        return Fail(fmt::format("manifest key \"created\" is not an RFC 3339 date-time: \"{}\"",
                                value.get<std::string>()));
      } else {
        m.Created = value.get<std::string>();
      }
    } else if (k == "os") {
      st = decodeText(value, "os", m.Os);
    } else if (k == "arch") {
      st = decodeText(value, "arch", m.Arch);
    } else if (k == "exe") {
      st = decodeText(value, "exe", m.Executable);
    }
    // Keys handled inline, and unknown keys, leave st default-constructed, the same value as the
    // success return {}, so only decodeText failures stop here.
    if (!st) return Fail(st.error());
  }
  return m;
}

std::string ModuleManifest::String() const {
  // Pairs come in the map's key order, separated by spaces: {"b":"2","a":"1"} gives Checksums:{a:1
  // b:2}.
  std::string sums;
  for (const auto& [k, v] : Checksums) {
    if (!sums.empty()) sums += ' ';
    sums += k + ":" + v;
  }
  return fmt::format("{{Checksums:{{{}}} Module:{} Version:{} Created:{} Os:{} Arch:{} Exe:{}}}", sums,
                     Module, Version, Created ? *Created : "<nil>", Os, Arch, Executable);
}

}  // namespace corvantis::tessary::overlord
