// The validation patterns of the configuration values. Each must match the whole value.
//
// Semantics: \w is an ASCII letter, digit or underscore, \d an ASCII digit, \s one of space, tab, line
// feed, carriage return and form feed, "." any one character (code point) except a line feed, and "$"
// the very end of the value. The patterns are compiled once, on first use, and never freed; matching is
// safe from any task.
#pragma once

#include <string_view>

namespace corvantis::conf {

enum class Pattern {
  kAccount,   // a lower-case UUID
  kKey,       // 25 to 100 characters on one line
  kIntake,    // http(s)://host[:port]/segment
  kTags,      // zero or more key:value pairs separated by white space
  kProjects,  // zero or more lower-case UUIDs separated by "," and optional white space
};

bool Matches(Pattern pattern, std::string_view value);

}  // namespace corvantis::conf
