// libFuzzer target: Load with environment overrides, against a model of their precedence.
//
// The input chooses a value (or none) for each file key and, for each key that has an environment
// variable, whether the variable is unset, set to the empty text or set to a value. The model: a
// variable set to a non-empty value wins over the file, which is then not consulted for that key, not
// even when the variable's value is invalid; an empty one counts as unset. So Load with the variables
// must give what Load gives, without any variable, for the file in which each winning variable's value
// has taken the place of the key's: the same record, or the same error with the variable named instead
// of the key (and the variable's messages in place of the file's).
#include <fuzzer/FuzzedDataProvider.h>
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "common/conf/config.h"
#include "common/conf/ini.h"

namespace {

using namespace corvantis::conf;

struct Key {
  const char* file;
  const char* env;  // nullptr: no environment variable
};

constexpr Key kKeys[] = {
    {"account", "CORVANTIS_ACCOUNT"},
    {"apikey", "CORVANTIS_KEY"},
    {"intake", "CORVANTIS_INTAKE"},
    {"tags", "CORVANTIS_TAGS"},
    {"docker", "CORVANTIS_DOCKER"},
    {"kubernetes", "CORVANTIS_KUBERNETES"},
    {"canary", "CORVANTIS_CANARY_FLAG"},
    {"projects", "CORVANTIS_PROJECTS"},
    {"http_proxy", nullptr},
    {"https_proxy", nullptr},
};
constexpr size_t kCount = sizeof(kKeys) / sizeof(kKeys[0]);

const std::string& ScratchPath() {
  std::filesystem::path dir = std::filesystem::is_directory("/dev/shm")
                                  ? std::filesystem::path("/dev/shm")
                                  : std::filesystem::temp_directory_path();
  static const std::string* const path = [&dir] {
    auto* p = new std::string(
        (dir / ("conf_env_fuzz_" + std::to_string(std::random_device()()) + ".ini")).string());
    // A timed run ends through exit: the scratch file goes with it.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove(ScratchPath(), ec);
    });
    return p;
  }();
  return *path;
}

// The file with these values, or nothing when the INI reader would not read each one back as it is.
std::optional<std::string> FileOf(const std::optional<std::string> (&values)[kCount]) {
  std::string text;
  for (size_t k = 0; k < kCount; ++k) {
    if (values[k]) text += std::string(kKeys[k].file) + " = " + *values[k] + "\n";
  }
  auto ini = ParseIni(text);
  if (!ini) return std::nullopt;
  for (size_t k = 0; k < kCount; ++k) {
    if (ini->Value(kDefaultSection, kKeys[k].file) != values[k]) return std::nullopt;
  }
  return text;
}

std::expected<Config, corvantis::Error> LoadText(const std::string& text) {
  {
    std::ofstream out(ScratchPath(), std::ios::binary | std::ios::trunc);
    out << text;
  }
  return Load(ScratchPath());
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::optional<std::string> file[kCount];
  std::optional<std::string> env[kCount];  // set variables, empty ones included
  for (size_t k = 0; k < kCount; ++k) {
    const auto byte = in.ConsumeBytes<uint8_t>(1);  // from the front, before the key's texts
    const uint8_t choice = byte.empty() ? 0 : byte[0];
    if (choice & 1) file[k] = in.ConsumeRandomLengthString(120);
    if (kKeys[k].env != nullptr && (choice & 6) != 0) {
      std::string value = (choice & 6) == 2 ? std::string() : in.ConsumeRandomLengthString(120);
      std::erase(value, '\0');  // an environment value ends at its first NUL
      env[k] = value;
    }
  }
  std::optional<std::string> merged[kCount];
  for (size_t k = 0; k < kCount; ++k) merged[k] = env[k] && !env[k]->empty() ? env[k] : file[k];
  const auto withEnvText = FileOf(file), mergedText = FileOf(merged);
  if (!withEnvText || !mergedText) return 0;

  for (size_t k = 0; k < kCount; ++k) {
    if (kKeys[k].env == nullptr) continue;
    if (env[k]) {
      setenv(kKeys[k].env, env[k]->c_str(), 1);
    } else {
      unsetenv(kKeys[k].env);
    }
  }
  const auto withEnv = LoadText(*withEnvText);
  for (const Key& key : kKeys) {
    if (key.env != nullptr) unsetenv(key.env);
  }
  const auto model = LoadText(*mergedText);

  if (withEnv.has_value() != model.has_value()) std::abort();
  if (withEnv) {
    nlohmann::ordered_json a = *withEnv, b = *model;
    if (a != b) std::abort();
    return 0;
  }
  // The error names the variable where the model names the key, with the variable's message.
  std::string want = model.error().text();
  for (size_t k = 0; k < kCount; ++k) {
    if (!(env[k] && !env[k]->empty())) continue;
    const std::string fileKey = "(" + std::string(kKeys[k].file) + ")";
    if (want.find(fileKey) == std::string::npos) continue;
    ReplaceAll(want, fileKey, "(" + std::string(kKeys[k].env) + ")");
    const bool boolean =
        std::string_view(kKeys[k].file) == "docker" || std::string_view(kKeys[k].file) == "canary";
    ReplaceAll(want, "not found in env and not parsed from config",
               boolean ? "does not parse to boolean" : "formatted incorrectly");
  }
  if (withEnv.error().text() != want) std::abort();
  return 0;
}
