// The validation patterns of the configuration values. Each must match the whole value.
//
// Semantics: \w is an ASCII letter, digit or underscore, \d an ASCII digit, \s one of space, tab, line
// feed, carriage return and form feed, "." any one character (code point, in UTF-8) except a line
// feed, and "$" the very end of the value. A value that is not valid UTF-8 where a "." has to match it
// does not match. Each pattern has a matcher of its own, in linear time, safe from any task.
#pragma once

#include <string_view>

namespace corvantis::conf {

enum class Pattern {
  kAccount,   // ^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$: a lower-case UUID
  kKey,       // ^.{25,100}$: 25 to 100 characters on one line
  kIntake,    // ^http(s)?://[\w\.]+(:\d+)?(/[\w\-_]+)$: http(s)://host[:port]/segment
  kTags,      // ^(([\w\d_\-\.]+:[\w\d_\-\.]+)(\s+[\w\d_\-\.]+:[\w\d_\-\.]+)*)?$: key:value pairs
  kProjects,  // ^((UUID)(,\s*UUID)*)?$: lower-case UUIDs separated by "," and optional white space
};

bool Matches(Pattern pattern, std::string_view value);

}  // namespace corvantis::conf
