#include "common/log/redact.h"

#include <fmt/format.h>

namespace corvantis::log {

namespace {

// Characters that end a URL quoted in running text.
bool IsDelimiter(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\'' || c == '"' || c == '`' || c == '<' ||
         c == '>' || c == '(' || c == ')' || c == ',';
}

// Where the user information of `url` would start: after its first "://" ("https://"), unless a colon
// comes before that, which can only be a user's colon, so the text has no scheme; 0 without "://".
size_t AuthorityStart(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos || url.substr(0, scheme).find(':') != std::string_view::npos) return 0;
  return scheme + 3;
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string RedactUrl(std::string_view url) {
  const size_t start = AuthorityStart(url);
  const size_t at = url.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  const size_t colon = url.substr(start, at - start).find(':');
  // A user name alone is no secret.
  if (colon == std::string_view::npos) return std::string(url);
  // Where a well-formed authority ends. An "@" after that is either in a path or query, or the end of a
  // password that holds an unencoded "/", "?" or "#"; unsure which, everything up to it is masked.
  const size_t end = url.find_first_of("/?#", start);
  const size_t from = end == std::string_view::npos || at < end ? start + colon + 1 : start;
  return fmt::format("{}{}{}", url.substr(0, from), kMasked, url.substr(at));
}

std::string RedactUrls(std::string_view text, std::span<const std::string_view> known) {
  std::string out(text);
  for (std::string_view url : known) {
    std::string shown = RedactUrl(url);
    if (shown != url) ReplaceAll(out, url, shown);
  }
  // Any other "user:secret@": the user information runs from the start of the quoted URL (or from
  // just after its "://") to the "@". When a "/", "?" or "#" comes before that "@", it may be in a path
  // or in a password: everything from the start to the "@" is masked then.
  for (size_t at = out.find('@'); at != std::string::npos; at = out.find('@', at + 1)) {
    size_t start = at;
    while (start > 0 && !IsDelimiter(out[start - 1])) --start;
    start += AuthorityStart(std::string_view(out).substr(start, at - start));
    std::string_view token(out.data() + start, at - start);
    size_t colon = token.find(':');
    if (colon == std::string_view::npos) continue;
    size_t from = token.find_first_of("/?#") == std::string_view::npos ? colon + 1 : 0;
    if (token.substr(from) == kMasked) continue;
    out.replace(start + from, token.size() - from, kMasked);
    at = start + from + kMasked.size();
  }
  return out;
}

}  // namespace corvantis::log
