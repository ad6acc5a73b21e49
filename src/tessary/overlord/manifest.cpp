#include "tessary/overlord/manifest.h"

#include <fmt/format.h>

#include <cctype>
#include <nlohmann/json.hpp>

#include "common/json/json.h"

namespace corvantis::overlord {

namespace {

using Json = nlohmann::ordered_json;

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Error wrongType(std::string_view key, const Json& v, std::string_view want) {
  if (key.empty()) return Error(fmt::format("manifest is a JSON {}, not an object", v.type_name()));
  return Error(fmt::format("manifest key \"{}\" holds a JSON {}, not {}", key, v.type_name(), want));
}

// A text field: a JSON string, or null for "leave it as it is".
Status decodeText(const Json& v, std::string_view key, std::string& into) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Fail(wrongType(key, v, "a string"));
  into = v.get<std::string>();
  return {};
}

bool digits(std::string_view s, size_t pos, size_t n, int& value) {
  if (pos + n > s.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    value = value * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

bool IsRfc3339DateTime(std::string_view t) {
  int year, month, day, hour, minute, second;
  if (!digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
      !digits(t, 8, 2, day) || (t[10] != 'T' && t[10] != 't') || !digits(t, 11, 2, hour) || t[13] != ':' ||
      !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second)) {
    return false;
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (month == 2 && day == 29 && !leap) return false;
  if (hour > 23 || minute > 59 || second > 59) return false;
  size_t i = 19;
  if (i < t.size() && t[i] == '.') {
    size_t start = ++i;
    while (i < t.size() && std::isdigit(static_cast<unsigned char>(t[i]))) ++i;
    if (i == start) return false;
  }
  if (i >= t.size()) return false;
  if (t[i] == 'Z' || t[i] == 'z') return i + 1 == t.size();
  int oh, om;
  if ((t[i] != '+' && t[i] != '-') || !digits(t, i + 1, 2, oh) || i + 3 >= t.size() || t[i + 3] != ':' ||
      !digits(t, i + 4, 2, om) || i + 6 != t.size()) {
    return false;
  }
  return oh <= 23 && om <= 59;
}

std::expected<ModuleManifest, Error> DecodeModuleManifest(std::string_view text) {
  auto parsed = json::Parse<Json>(text);
  if (!parsed) return Fail(parsed.error());
  const Json& doc = *parsed;
  ModuleManifest m;
  if (doc.is_null()) return m;
  if (!doc.is_object()) return Fail(wrongType("", doc, ""));
  // Later keys win over earlier ones that match the same field, as they come in the text.
  for (const auto& [key, value] : doc.items()) {
    const std::string k = lower(key);
    Status st;
    if (k == "checksums") {
      if (value.is_null()) {
        m.Checksums.clear();
        continue;
      }
      if (!value.is_object()) return Fail(wrongType("checksums", value, "an object of strings"));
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
      } else if (!IsRfc3339DateTime(value.get<std::string>())) {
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
    if (!st) return Fail(st.error());
  }
  return m;
}

std::string ModuleManifest::String() const {
  std::string sums;
  for (const auto& [k, v] : Checksums) {
    if (!sums.empty()) sums += ' ';
    sums += k + ":" + v;
  }
  return fmt::format("{{Checksums:{{{}}} Module:{} Version:{} Created:{} Os:{} Arch:{} Exe:{}}}", sums,
                     Module, Version, Created ? *Created : "<nil>", Os, Arch, Executable);
}

}  // namespace corvantis::overlord
