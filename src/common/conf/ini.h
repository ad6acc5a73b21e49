// The INI reader behind the configuration file.
//
// The syntax is ours and fixed: an optional byte-order mark; "#" and ";" comment lines; "[name]"
// section headers (names lower-cased, except "DEFAULT", which is the default section); "name = value"
// or "name: value" lines with names compared without regard to case; quoted, backtick and
// triple-quoted names; backtick and triple-quoted values taken verbatim, also over several lines;
// backslash continuation; inline comments; one pair of surrounding quotes stripped; a later duplicate
// name wins; "%(name)s" references resolved when a value is read. Lines and values have no length limit.
//
// An IniFile is a plain value: built once by ParseIni or ReadIniFile and only read afterwards, so any
// number of tasks may read one concurrently.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace corvantis::conf {

// The name of the default section: the keys before the first header and those under "[DEFAULT]".
inline constexpr std::string_view kDefaultSection = "DEFAULT";

// How many "%(name)s" references one value read resolves at most.
inline constexpr int kMaxReferenceSteps = 99;
// How far reference resolution may grow a value beyond its raw length. A few self-multiplying
// references would otherwise double the value on every one of the 99 steps; resolution stops before
// a step that would cross this bound and leaves the remaining references as they stand.
inline constexpr size_t kMaxReferenceGrowth = size_t{1} << 20;

class IniFile {
 public:
  // True when `section` holds a key `name` (both compared as the reader compares them).
  bool Has(std::string_view section, std::string_view name) const;

  // The value of `name` in `section` with its references resolved: the first reference found is
  // replaced, wherever it occurs, by the raw value of the key it names (looked up in the same section,
  // then in the default section; a key referring to itself is looked up in the default section). This
  // repeats on the result while references remain, at most kMaxReferenceSteps times. A reference to a
  // key that exists nowhere stops the resolution and stays as written. Empty when the key is missing.
  std::optional<std::string> Value(std::string_view section, std::string_view name) const;

 private:
  friend std::expected<IniFile, Error> ParseIni(std::string_view data);
  using Keys = std::map<std::string, std::string, std::less<>>;

  const std::string* raw(std::string_view section, std::string_view name) const;

  std::map<std::string, Keys, std::less<>> sections_;  // by section name as stored: lower case or DEFAULT
};

// Reads the file text `data`. Errors: "unclosed section: <line>", "key-value delimiter not found:
// <line>", "missing closing key quote: <line>", "missing closing key quote from '<first line>' to
// '<last line>'" (a backtick or triple-quoted value that is never closed).
std::expected<IniFile, Error> ParseIni(std::string_view data);

// Reads the file at `path` whole; a file that cannot be opened or read gives the platform's error.
std::expected<IniFile, Error> ReadIniFile(const std::string& path);

}  // namespace corvantis::conf
