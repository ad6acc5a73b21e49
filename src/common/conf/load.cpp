/*
 * Reads the agent's configuration from an INI file, letting environment variables override most
 * keys. Load reads the file once, then passes each key through lookUp for precedence, an optional
 * pattern check through Matches, and a trace of where the value came from. The account, apikey,
 * intake and tags keys are required, and the first failure among them ends the load. The optional
 * keys only log when absent or rejected, and leave their Config field as Config's default.
 * KeyExposure separately reports a file that others may read and that holds a non-empty apikey.
 */
#include <utility>

#include "common/conf/config.h"
#include "common/conf/extract.h"
#include "common/log/log.h"
#include "common/platform/environment.h"
#include "common/platform/files.h"
#include "common/text/text.h"

namespace corvantis::conf {
namespace {

// What separates tags and surrounds projects: white space, but not the vertical tab.
constexpr std::string_view kPatternSpace = " \t\n\r\f";

// Uses the same characters as the \s of the patterns, so splitting here agrees with what Matches
// accepted.
bool IsPatternSpace(char c) { return kPatternSpace.find(c) != std::string_view::npos; }

// The one source a key is read from, with the value it holds there.
struct Source {
  std::string value;
  bool fromEnvironment;
};

// The precedence shared by text and boolean keys: a non-empty environment value wins; otherwise the
// file's value, which must be there.
std::expected<Source, BadFormatError> lookUp(const IniFile& file, std::string_view configKey,
                                             std::string_view envKey) {
  log::Trace().Println("reading", configKey, "from config");
  // An environment variable set to the empty string does not clear the file's value; the lookup
  // falls through to the file.
  if (std::string env = platform::GetEnv(envKey); !env.empty()) return Source{std::move(env), true};
  std::optional<std::string> value = file.Value(kDefaultSection, configKey);
  if (!value)
    return std::unexpected(BadFormatError{std::string(configKey), "", std::string(BadFormatError::kMissing)});
  return Source{std::move(*value), false};
}

void traceSetting(std::string_view configKey, const Source& source) {
  log::Trace().Println("setting", configKey, source.fromEnvironment ? "from environment" : "from config");
}

// Whom to blame for a rejected value: the environment variable when the value came from there.
BadFormatError rejected(std::string_view configKey, std::string_view envKey, Source source,
                        std::string_view message, std::string_view fileMessage) {
  // The message differs by source, so a rejected environment value is reported against the
  // variable's name rather than the file key.
  if (source.fromEnvironment)
    return BadFormatError{std::string(envKey), std::move(source.value), std::string(message)};
  return BadFormatError{std::string(configKey), std::move(source.value), std::string(fileMessage)};
}

}  // namespace

std::expected<std::string, BadFormatError> extractString(const IniFile& file, std::string_view configKey,
                                                         std::string_view envKey,
                                                         std::optional<Pattern> pattern) {
  auto source = lookUp(file, configKey, envKey);
  if (!source) return std::unexpected(std::move(source.error()));
  // A nullopt pattern skips validation; the kubernetes and proxy keys are read this way.
  if (pattern && !Matches(*pattern, source->value)) {
    return std::unexpected(rejected(configKey, envKey, std::move(*source),
                                    BadFormatError::kFormattedIncorrectly, BadFormatError::kNotParsed));
  }
  traceSetting(configKey, *source);
  return std::move(source->value);
}

std::expected<bool, BadFormatError> extractBoolean(const IniFile& file, std::string_view configKey,
                                                   std::string_view envKey) {
  auto source = lookUp(file, configKey, envKey);
  if (!source) return std::unexpected(std::move(source.error()));
  std::optional<bool> value = text::ParseBool(source->value);
  if (!value) {
    return std::unexpected(rejected(configKey, envKey, std::move(*source), BadFormatError::kNotBoolean,
                                    BadFormatError::kNotParsed));
  }
  traceSetting(configKey, *source);
  return *value;
}

std::expected<TagSet, BadFormatError> extractTags(const IniFile& file) {
  // The kTags pattern has already guaranteed that each token is exactly key:value with one colon,
  // so the splitting below needs no error checks.
  auto value = extractString(file, "tags", "CORVANTIS_TAGS", Pattern::kTags);
  if (!value) return std::unexpected(std::move(value.error()));
  TagSet set;
  std::string_view rest = *value;
  while (!rest.empty()) {
    while (!rest.empty() && IsPatternSpace(rest.front())) rest.remove_prefix(1);
    size_t end = 0;
    while (end < rest.size() && !IsPatternSpace(rest[end])) ++end;
    std::string_view pair = rest.substr(0, end);
    rest.remove_prefix(end);
    if (pair.empty()) continue;
    size_t colon = pair.find(':');
    std::string key(pair.substr(0, colon));
    // A repeated key keeps its first position in orderedKeys, but the later value wins. For
    // example, "env:prod team:ops env:dev" gives keys [env, team] with env=dev.
    if (!set.tags.contains(key)) set.orderedKeys.push_back(key);
    set.tags[key] = std::string(pair.substr(colon + 1));
  }
  return set;
}

std::expected<std::vector<std::string>, BadFormatError> extractProjects(const IniFile& file) {
  auto value = extractString(file, "projects", "CORVANTIS_PROJECTS", Pattern::kProjects);
  if (!value) return std::unexpected(std::move(value.error()));
  std::vector<std::string> projects;
  // An empty value gives no projects, rather than one empty string.
  if (value->empty()) return projects;
  std::string_view rest = *value;
  for (;;) {
    size_t comma = rest.find(',');
    std::string_view piece = rest.substr(0, comma);
    // The pattern allows white space after each comma, so "a, b" yields "a" and "b".
    piece = text::Trim(piece, kPatternSpace);
    projects.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return projects;
}

std::expected<Config, Error> Load(const std::string& filename) {
  log::Trace().Println("Reading configuration from", filename);
  auto file = ReadIniFile(filename);
  if (!file) return Fail(file.error());

  // The required keys are checked in this order, so a file with several bad keys reports only the
  // first.
  auto account = extractString(*file, "account", "CORVANTIS_ACCOUNT", Pattern::kAccount);
  if (!account) return Fail(account.error().ToError());
  auto key = extractString(*file, "apikey", "CORVANTIS_KEY", Pattern::kKey);
  if (!key) return Fail(key.error().ToError());
  auto intake = extractString(*file, "intake", "CORVANTIS_INTAKE", Pattern::kIntake);
  if (!intake) return Fail(intake.error().ToError());
  auto tags = extractTags(*file);
  if (!tags) return Fail(tags.error().ToError());

  Config c;
  c.Account = std::move(*account);
  c.Key = std::move(*key);
  c.Intake = std::move(*intake);
  c.Tags = std::move(tags->tags);
  c.OrderedTagKeys = std::move(tags->orderedKeys);

  // A missing key and a malformed value both end up here with the same message, and the error
  // itself is dropped.
  if (auto docker = extractBoolean(*file, "docker", "CORVANTIS_DOCKER")) {
    c.Docker = *docker;
  } else {
    log::Info().Println("Not running in docker mode.");
  }
  if (auto kubernetes = extractString(*file, "kubernetes", "CORVANTIS_KUBERNETES", std::nullopt)) {
    c.Kubernetes = std::move(*kubernetes);
  } else {
    log::Info().Println("Not running in kubernetes mode.");
  }
  if (auto canary = extractBoolean(*file, "canary", "CORVANTIS_CANARY_FLAG")) {
    c.Canary = *canary;
  } else {
    log::Info().Println("Not running in canary mode.");
  }
  if (auto projects = extractProjects(*file)) {
    c.Projects = std::move(*projects);
  } else {
    // This is the only optional key whose failure text is logged.
    log::Info().Println("Failed to read projects from config", projects.error().Text());
  }
  // The proxies are passed an empty environment key and have no pattern.
  if (auto proxy = extractString(*file, "http_proxy", "", std::nullopt)) {
    c.HttpProxy = std::move(*proxy);
  } else {
    log::Info().Println("No http_proxy set in config");
  }
  if (auto proxy = extractString(*file, "https_proxy", "", std::nullopt)) {
    c.HttpsProxy = std::move(*proxy);
  } else {
    log::Info().Println("No https_proxy set in config");
  }
  return c;
}

// Returns nullopt when the stat fails, the file is not readable by others, the file cannot be
// read, or apikey is absent or empty. The message is returned only when every one of these checks
// passes.
std::optional<std::string> KeyExposure(const std::string& filename) {
  auto info = platform::Stat(filename);
  // The permission check comes first, so the file is read only when the check shows others may
  // read it.
  if (!info || !platform::OthersMayRead(*info)) return std::nullopt;
  auto file = ReadIniFile(filename);
  if (!file) return std::nullopt;
  std::optional<std::string> key = file->Value(kDefaultSection, "apikey");
  if (!key || key->empty()) return std::nullopt;
  return "Configuration file " + filename + " is readable by other users and holds the API key";
}

}  // namespace corvantis::conf
