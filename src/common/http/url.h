// URLs as the HTTP layer reads them: splitting an absolute URL into the parts an exchange needs, and
// resolving a redirect's Location against the URL that answered. Internal to the http package. Pure
// functions, safe from any task.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/platform/host.h"

namespace corvantis::http {

// The error texts of ParseUrl, quoted by the exchange after the method and the URL.
inline constexpr std::string_view kInvalidHost = "invalid host in URL";
inline constexpr std::string_view kInvalidPort = "invalid port in URL";
inline constexpr std::string_view kNotAbsolute = "not an absolute URL";

// "scheme://[userinfo@]host[:port][/path][?query][#fragment]". Any scheme is split (a redirect may
// name one that no exchange can use); only http and https have a default port.
//
// The host is settled here, once, as either an IP address or a DNS name, and everything an exchange
// does with it follows from that one answer: the address it connects to, the certificate check (an
// address or a name), SNI (names only), the Host field and the NO_PROXY decision. An IPv4 address has
// exactly one spelling, four dotted decimals without leading zeros; an IPv6 address is written in
// brackets. Every other spelling that a resolver would read as an address (octal or hex parts, leading
// zeros, fewer than four parts as in "127.1", one number) is refused, so no such host ever reaches a
// resolver, whose reading of it could differ from the certificate check's.
struct Url {
  std::string scheme;    // in lower case: "https"
  std::string userinfo;  // as written, without the "@"; never sent anywhere
  // In lower case: a DNS name (letters, digits, "-", "_", dot-separated labels, one trailing dot
  // allowed), dotted IPv4, or IPv6 in its compressed form without brackets.
  std::string host;
  std::optional<platform::IpAddress> address;  // set when the host is an IP address: that address
  bool ipv6 = false;                           // the host is an IPv6 address (written in brackets)
  std::string port;          // as written, or the scheme's default ("80", "443"); "" when neither
  bool portWritten = false;  // the URL names a port
  bool defaultPort = true;   // no port was written, or the written one is the scheme's default
  // Path and query, "/" when the path is empty; no fragment. Bytes of 0x80 and above are
  // percent-encoded ("%C3%A9"), so the target is visible ASCII only, fit for a request line.
  std::string target;

  // The host as a Host header or a CONNECT request names it: brackets around an IPv6 address, and
  // ":port" unless the port is the scheme's default.
  std::string Authority() const;
  // The port as a number (0 when there is none).
  uint16_t PortNumber() const;
};

// Splits an absolute URL. Fails with kInvalidHost for a host that is neither a DNS name nor an IP
// address in its one spelling (see Url), also for a backslash anywhere in the authority; with
// kInvalidPort for a port that is not a number from 1 to 65535; with kNotAbsolute for anything else
// that is not an absolute URL: no scheme, no "//" authority, or a blank or control character anywhere.
std::expected<Url, Error> ParseUrl(std::string_view text);

// `location` (absolute, "//host/p", "/p", "p", "../p", "?q") resolved against `base` as a browser
// does: dot segments removed, the fragment dropped. Absent when either is unusable.
std::optional<std::string> Resolve(std::string_view base, std::string_view location);

}  // namespace corvantis::http
