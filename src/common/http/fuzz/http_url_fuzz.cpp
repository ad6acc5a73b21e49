// libFuzzer target: URL parsing, Location resolution and NO_PROXY matching.
//
// The input is up to three lines: a URL, a Location to resolve against it, and a NO_PROXY value. Every
// URL that parses (the first line, and the Location once resolved) must give a request line and a Host
// field of visible ASCII only, a host in its one spelling (a DNS name, or an address whose text is its
// canonical form), a Host value that parses back as the same host, port and target, and a NO_PROXY
// decision that an entry naming the host itself, or "*", always turns to "exempt".
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/http/http.h"
#include "common/http/url.h"
#include "common/http/wire.h"

namespace http = corvantis::http;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

bool Visible(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
}

// The first line of `head` and every field line: visible ASCII with single blanks, ended by CRLF.
void CheckHead(std::string_view head, std::string_view requestLine, std::string_view authority) {
  Check(head.starts_with(std::string(requestLine) + "\r\n"));
  Check(head.find("\r\nHost: " + std::string(authority) + "\r\n") != std::string_view::npos);
  Check(head.ends_with("\r\n\r\n"));
  for (size_t i = 0; i < head.size(); ++i) {
    const char c = head[i];
    Check(c >= 0x20 ? c < 0x7f : (c == '\r' ? head[i + 1] == '\n' : c == '\n' && head[i - 1] == '\r'));
  }
}

void CheckUrl(const http::Url& url, std::string_view no_proxy) {
  Check(url.target.starts_with('/') && Visible(url.target));
  Check(url.target.find('#') == std::string::npos);
  Check(!url.host.empty() && url.host.size() <= 254);
  if (url.address) {
    Check(url.host == url.address->String());
    Check(url.ipv6 == !url.address->v4);
  } else {
    Check(!url.ipv6 && std::all_of(url.host.begin(), url.host.end(), IsNameChar));
    Check(!url.host.starts_with('.') && url.host.find("..") == std::string::npos);
  }
  if (!url.port.empty()) Check(url.PortNumber() >= 1 && std::to_string(url.PortNumber()) == url.port);
  const std::string authority = url.Authority();
  Check(Visible(authority) && authority.find_first_of("/?#@\\") == std::string::npos);

  // The Host value and the absolute form parse back as the same URL.
  auto again = http::ParseUrl(url.scheme + "://" + authority + url.target);
  Check(again.has_value());
  Check(again->host == url.host && again->address == url.address && again->ipv6 == url.ipv6);
  Check(again->port == url.port && again->target == url.target && again->Authority() == authority);

  // Nothing unsafe reaches a request line, in origin form or in absolute form (to a proxy).
  const http::Request request{.method = "GET", .url = url.scheme + "://" + authority + url.target};
  auto origin = http::RequestHead(request, url, false, "");
  Check(origin.has_value());
  CheckHead(*origin, "GET " + url.target + " HTTP/1.1", authority);
  auto absolute = http::RequestHead(request, url, true, "");
  Check(absolute.has_value());
  CheckHead(*absolute, "GET " + url.scheme + "://" + authority + url.target + " HTTP/1.1", authority);

  // NO_PROXY sees the one settled host: in brackets or not, and named by an entry of its own.
  const bool exempt = http::NoProxyMatches(no_proxy, url.host, url.port);
  if (url.ipv6) Check(http::NoProxyMatches(no_proxy, "[" + url.host + "]", url.port) == exempt);
  Check(http::NoProxyMatches(std::string(no_proxy) + "," + url.host, url.host, url.port));
  Check(http::NoProxyMatches(std::string(no_proxy) + ", *", url.host, url.port));
}

std::string_view NextLine(std::string_view& rest) {
  size_t lf = rest.find('\n');
  std::string_view line = rest.substr(0, lf);
  rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view base = NextLine(rest);
  const std::string_view location = NextLine(rest);
  const std::string_view no_proxy = rest;

  (void)http::NoProxyMatches(no_proxy, base, location);
  auto url = http::ParseUrl(base);
  if (url) CheckUrl(*url, no_proxy);

  auto next = http::Resolve(base, location);
  if (!next) return 0;
  Check(url.has_value());
  auto resolved = http::ParseUrl(*next);
  Check(resolved.has_value());
  CheckUrl(*resolved, no_proxy);
  // A resolved URL is its own resolution against an empty reference.
  Check(http::Resolve(*next, "") == *next);
  return 0;
}
