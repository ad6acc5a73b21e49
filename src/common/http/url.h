// URLs as the HTTP layer reads them: splitting an absolute URL into the parts an exchange needs, and
// resolving a redirect's Location against the URL that answered. Internal to the http package. Pure
// functions, safe from any task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::http {

// "scheme://[userinfo@]host[:port][/path][?query][#fragment]". Any scheme is split (a redirect may
// name one that no exchange can use); only http and https have a default port.
struct Url {
  std::string scheme;        // in lower case: "https"
  std::string userinfo;      // as written, without the "@"; never sent anywhere
  std::string host;          // in lower case; an IPv6 address without its brackets
  bool ipv6 = false;         // the host was written in brackets
  std::string port;          // as written, or the scheme's default ("80", "443"); "" when neither
  bool portWritten = false;  // the URL names a port
  bool defaultPort = true;   // no port was written, or the written one is the scheme's default
  std::string target;        // path and query as written, "/" when the path is empty; no fragment

  // The host as a Host header or a CONNECT request names it: brackets around an IPv6 address, and
  // ":port" unless the port is the scheme's default.
  std::string Authority() const;
  // The port as a number (0 when there is none).
  uint16_t PortNumber() const;
};

// Splits an absolute URL; absent when it is not one: no scheme, no "//" authority, an empty host, a
// port that is not a number up to 65535, unclosed brackets, or a blank or control character anywhere.
std::optional<Url> ParseUrl(std::string_view text);

// `location` (absolute, "//host/p", "/p", "p", "../p", "?q") resolved against `base` as a browser
// does: dot segments removed, the fragment dropped. Absent when either is unusable.
std::optional<std::string> Resolve(std::string_view base, std::string_view location);

}  // namespace corvantis::http
