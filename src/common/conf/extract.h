// The steps of Load, one configuration key at a time. Load (config.h) is the interface; the steps are
// declared here so that their tests can see the whole BadFormatError, value included.
//
// Every step reads the default section of `file` and the process environment; none keeps state.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/conf/config.h"
#include "common/conf/ini.h"
#include "common/conf/patterns.h"

namespace corvantis::conf {

// One text key: the environment variable `envKey` when it is set to a non-empty value (the file is then
// not consulted, even when that value is rejected), else the file's `configKey`. `envKey` may be empty
// (no environment variable); `pattern`, when given, must match the whole value.
std::expected<std::string, BadFormatError> extractString(const IniFile& file, std::string_view configKey,
                                                         std::string_view envKey,
                                                         std::optional<Pattern> pattern);

// One boolean key, with the same precedence: "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F",
// "FALSE", "false", "False"; anything else is an error.
std::expected<bool, BadFormatError> extractBoolean(const IniFile& file, std::string_view configKey,
                                                   std::string_view envKey);

struct TagSet {
  std::map<std::string, std::string> tags;
  std::vector<std::string> orderedKeys;  // each key once, in order of first appearance
};

// "tags" / CORVANTIS_TAGS: pairs separated by white space, each split at its first ":". A key given
// twice keeps its first position and its last value.
std::expected<TagSet, BadFormatError> extractTags(const IniFile& file);

// "projects" / CORVANTIS_PROJECTS: the identifiers between the commas, trimmed, in order.
std::expected<std::vector<std::string>, BadFormatError> extractProjects(const IniFile& file);

}  // namespace corvantis::conf
