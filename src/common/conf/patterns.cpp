// The one place that uses the regular-expression library.
#include "common/conf/patterns.h"

#include <re2/re2.h>

namespace corvantis::conf {
namespace {

const RE2& Compiled(Pattern pattern) {
  static const RE2* const account =
      new RE2(R"(^[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12}$)");
  static const RE2* const key = new RE2(R"(^.{25,100}$)");
  static const RE2* const intake = new RE2(R"(^http(s)?://[\w\.]+(:\d+)?(/[\w\-_]+)$)");
  static const RE2* const tags =
      new RE2(R"(^(([\w\d_\-\.]+:[\w\d_\-\.]+)(\s+[\w\d_\-\.]+:[\w\d_\-\.]+)*)?$)");
  static const RE2* const projects = new RE2(
      R"(^(([a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12})(,\s*[a-f0-9]{8}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{4}-[a-f0-9]{12})*)?$)");
  switch (pattern) {
    case Pattern::kAccount:
      return *account;
    case Pattern::kKey:
      return *key;
    case Pattern::kIntake:
      return *intake;
    case Pattern::kTags:
      return *tags;
    case Pattern::kProjects:
      return *projects;
  }
  return *account;
}

}  // namespace

bool Matches(Pattern pattern, std::string_view value) {
  return RE2::FullMatch(re2::StringPiece(value.data(), value.size()), Compiled(pattern));
}

}  // namespace corvantis::conf
