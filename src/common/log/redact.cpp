#include "common/log/redact.h"

#include <fmt/format.h>

namespace corvantis::log {

namespace {

// Characters that end a URL quoted in running text.
bool IsDelimiter(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\'' || c == '"' || c == '`' || c == '<' ||
         c == '>' || c == '(' || c == ')' || c == ',';
}

void ReplaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

}  // namespace

std::string RedactUrl(std::string_view url) {
  size_t start = 0;
  if (size_t scheme = url.find("://"); scheme != std::string_view::npos) start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  std::string_view authority = url.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);
  return fmt::format("{}{}{}", url.substr(0, start + colon + 1), kMasked, url.substr(start + at));
}

std::string RedactUrls(std::string_view text, std::span<const std::string_view> known) {
  std::string out(text);
  for (std::string_view url : known) {
    std::string shown = RedactUrl(url);
    if (shown != url) ReplaceAll(out, url, shown);
  }
  // Any other "user:secret@": the user information runs from the start of the quoted URL (or from
  // just after its "://") to the "@", and holds no "/", "?" or "#" (an "@" in a path is no secret).
  for (size_t at = out.find('@'); at != std::string::npos; at = out.find('@', at + 1)) {
    size_t start = at;
    while (start > 0 && !IsDelimiter(out[start - 1])) --start;
    std::string_view token(out.data() + start, at - start);
    if (size_t scheme = token.find("://"); scheme != std::string_view::npos) {
      start += scheme + 3;
      token.remove_prefix(scheme + 3);
    }
    if (token.find_first_of("/?#") != std::string_view::npos) continue;
    size_t colon = token.find(':');
    if (colon == std::string_view::npos || token.substr(colon + 1) == kMasked) continue;
    out.replace(start + colon + 1, token.size() - colon - 1, kMasked);
    at = start + colon + 1 + kMasked.size();
  }
  return out;
}

}  // namespace corvantis::log
