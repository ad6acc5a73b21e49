// Reading and writing the JSON that crosses the agent's boundary: module protocol lines, the check-in
// request and reply, the registration file, module manifests, the Kubernetes API's answers and the EC2
// instance document.
//
// Every reader of outside JSON goes through Parse and every writer through Dump, so all of them share two
// rules:
//  - Nesting is bounded (kMaxDepth) before nlohmann reads anything. Copying, comparing and dumping a
//    parsed document recurse once per level, so without the bound a reply of a few hundred kilobytes of
//    brackets would overflow the stack of whichever task touched it next.
//  - Text that is not UTF-8 is not an error: each byte that is not part of a well-formed UTF-8 sequence
//    (a stray continuation byte, a truncated sequence, an overlong form, an encoded surrogate, a code
//    point beyond U+10FFFF, the bytes 0xF5..0xFF) becomes one U+FFFD, both ways. A \u escape of a lone
//    surrogate reads as U+FFFD too.
//
// The functions keep no state; any task may call them.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/errors/error.h"

namespace corvantis::json {

// The deepest nesting of arrays and objects a document may have: a scalar alone is depth 0, `[]` and `{}`
// depth 1, `[[1]]` depth 2. The agent's own documents are a handful of levels deep and module settings
// rarely more than ten; 256 leaves room for any real settings while keeping every recursive walk over a
// parsed document (a few hundred bytes of stack per level) far from the end of a task's stack.
inline constexpr int kMaxDepth = 256;

// Reads one document (J is nlohmann::json or nlohmann::ordered_json); only white space may follow it (a
// byte-order mark may open it). Errors: "exceeded max depth" when arrays and objects nest deeper than
// kMaxDepth (brackets inside strings do not count), "parse error at byte N: a NUL byte outside a string"
// for a NUL anywhere but inside a string (where it is refused as any control character is), otherwise
// nlohmann's parse error text. Callers report these under their own error text.
template <typename J>
std::expected<J, Error> Parse(std::string_view text);

// Writes `j` compactly. Strings and object keys that are not UTF-8 are written with U+FFFD in place of
// each invalid byte, exactly as Parse would read them. Never fails.
std::string Dump(const nlohmann::json& j);
std::string Dump(const nlohmann::ordered_json& j);

}  // namespace corvantis::json
