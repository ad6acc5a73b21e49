// One HTTP(S) exchange: the agent's only way onto the network.
//
// Do() performs exactly one request on a connection of its own (nothing is kept alive or reused) and
// bounds the whole exchange — name lookup, connecting, TLS, sending, waiting for the head and reading
// the body — by one time limit. It is the interface the check-in, the EC2 lookup, module downloads and
// the Kubernetes client share, and it hides the transport library completely: nothing here names it,
// so another platform can put its own HTTP stack behind the same declarations.
//
//   http::Request req{.method = "PUT", .url = url, .headers = {{"Content-Type", "application/json"}},
//                     .body = json, .timeout = tracker.Timeout()};
//   auto resp = http::Do(req);
//   if (!resp) ...                          // no response: resp.error().Is(ErrorKind::kTimeout) or other
//   if (resp->status != 200) ...            // resp->StatusText() is "500 Internal Server Error"
//   if (!resp->bodyStatus) ...             // the head arrived but the body did not arrive whole
//   use(resp->body);
//
// Streaming: with Request::onBody set, the body goes to that callback piece by piece instead of into
// Response::body, so a download can be written to disk and hashed in one pass. With readBodyIf set,
// the caller sees the head first and may decline the body; the exchange then ends without reading it.
//
// Two phases, two kinds of failure. A failure before the status line and headers have arrived (refused
// connection, failed name lookup, TLS failure, time limit reached while waiting) makes Do() fail. Once
// the head has arrived, Do() returns the Response; a failure while reading the body (time limit, lost
// connection, an error returned by onBody) is reported in Response::bodyStatus, and Response::body
// then holds what arrived. A time limit is ErrorKind::kTimeout in both places, every other failure
// ErrorKind::kGeneric, so "time-out before the response" and "time-out while reading the body" are
// told apart by where the error is found.
//
// Proxies: with ProxyMode::kEnvironment (the default) a request goes through the proxy the usual
// environment variables name: HTTPS_PROXY (else https_proxy) for https URLs, HTTP_PROXY (else
// http_proxy) for http URLs, unless NO_PROXY (else no_proxy) exempts the host or the host is loopback
// ("localhost", 127.0.0.0/8, ::1). The variables are read at every call. ProxyMode::kNone never uses a
// proxy, whatever the environment says (the EC2 metadata request). The exchange uses exactly the proxy
// ProxyFor() names: the transport applies no proxy rules of its own.
//
// Redirects: a GET with Request::maxRedirects above zero follows 301, 302, 303, 307 and 308 replies
// that carry a Location (resolved against the URL that answered), each hop on a new connection with
// its own proxy decision, all hops within the one time limit. The body of a followed redirect is never
// read, and readBodyIf and onBody see only the final response. One redirect more than allowed makes
// Do() fail ("stopped after 10 redirects"). Other methods, and a GET with maxRedirects 0, never follow:
// the redirect is the response.
//
// Hosts: a URL's host is settled once (url.h), as a DNS name or an IP address in its one spelling, and
// that one answer is what the exchange connects to, checks the certificate against, sends as SNI (names
// only) and as the Host field, and matches NO_PROXY with. Any other spelling of an address ("0177.0.0.1",
// "127.1", "0x7f.0.0.1") fails the request as "invalid host in URL", before any resolver is asked; so
// does a backslash in the authority. Port 0 fails as "invalid port in URL".
//
// Bounds: a body is never longer than Request::bodyLimit, whether collected or streamed; a
// Content-Length above it is refused before any of the body is read, and any other framing is cut off
// where it passes the bound. Both are a body failure ("the response body is larger than 16 MiB",
// ErrorKind::kTooLarge).
//
// Cancellation: an exchange given Request::cancel ends within a moment of that signal's raise,
// whatever the network does: name lookup, connecting, TLS, sending, waiting for the head and reading
// the body alike. A cancelled exchange fails ("... the exchange was cancelled", ErrorKind::kCancelled)
// before the head, or reports that error in Response::bodyStatus after it; a signal raised before Do()
// sends nothing at all.
//
// Secrets: URLs may carry passwords (a proxy's above all). Every error text this layer returns shows
// them as eight asterisks, also where it quotes the transport's own messages.
//
// Platforms: every rule above is one copy for all platforms (http.cpp); only the bytes of each hop go
// through the platform's exchange: our own HTTP/1.1 client over OpenSSL on Linux, WinHTTP on Windows. On
// Windows the certificates come from the system's store alone, and a request with a caFile fails ("TLS
// setup: certificates from a file (...) are not supported here; ..."); the texts of connection and TLS
// failures name WinHTTP's error number instead of the socket's or the TLS library's reason (the kinds
// are the same); and a request field whose value is not well-formed UTF-8 goes out with U+FFFD in
// place of its bad bytes (response fields arrive byte for byte on both).
//
// Thread safety: Do() may be called from any number of tasks at once; each call owns its connection.
// Callbacks run on the calling thread, inside Do(). A name lookup still running when the time limit is
// reached is left to finish on a task of its own; Do() does not wait for it. The TLS library's
// process-wide state is set up by the first https exchange and never torn down, so a task still in Do()
// at process exit is safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "common/platform/clock.h"
#include "common/sync/signal.h"

namespace corvantis::http {

// The body bound of a request that names none.
inline constexpr uint64_t kDefaultBodyLimit = 16 * 1024 * 1024;

// Header fields in the order they are sent or were received. Names keep the spelling they were given.
using Headers = std::vector<std::pair<std::string, std::string>>;

enum class ProxyMode {
  kEnvironment,  // the proxy named by the environment, subject to NO_PROXY and the loopback rule
  kNone,         // never a proxy
};

struct Response;

struct Request {
  // Any method token: "GET", "PUT", "POST", "DELETE", "HEAD", ...
  std::string method = "GET";
  // Absolute http:// or https:// URL.
  std::string url{};
  // Sent in this order after the request line and Host. A header with an empty value is sent with an
  // empty value ("Vexa-Auth: "). Given "Accept" or "Content-Type" replace the defaults; no
  // "Content-Type" is sent unless given here, and no "Expect" is ever sent.
  Headers headers{};
  // Request body; sent with its Content-Length for every method but GET and HEAD (also when empty for
  // PUT and POST, as "Content-Length: 0").
  std::string body{};
  // Limit for the whole exchange, body included. Must be positive.
  std::chrono::milliseconds timeout{30000};
  // Calls the exchange off when raised (see Cancellation above); null: only the time limit ends it. The
  // signal must outlive Do().
  const sync::Signal* cancel = nullptr;
  // The most body bytes taken, collected or streamed (see Bounds above).
  uint64_t bodyLimit = kDefaultBodyLimit;
  ProxyMode proxy = ProxyMode::kEnvironment;
  // How many redirects a GET follows (see Redirects above); 0: none. Module downloads follow 10.
  int maxRedirects = 0;
  // PEM file with the certificates that https servers are checked against instead of the system's
  // store (a cluster's CA file, a test's self-made certificate). Empty: the system's store.
  std::string caFile{};
  // Called once when the head of the final response has arrived (Response::body still empty). Return
  // false to leave the body unread: the exchange then ends at once and Do() returns the response with
  // an empty body and an ok bodyStatus. Unset: the body is always read.
  std::function<bool(const Response& head)> readBodyIf{};
  // Receives the body in order, one piece at a time, instead of Response::body. Returning an error
  // stops the exchange; that error becomes Response::bodyStatus. Unset: the body is collected.
  std::function<Status(std::string_view piece)> onBody{};
  // The clock the hops of a redirected exchange share `timeout` by: each hop gets what is left of it as
  // this clock tells. Within one hop the waits are on the system's steady clock.
  std::shared_ptr<platform::Clock> clock = platform::RealClock();
};

struct Response {
  int status = 0;        // 200, 403, ...
  std::string reason{};  // the reason phrase ("Internal Server Error"); the standard one when none came
  Headers headers{};     // the final response's header fields, in the order received
  std::string body{};    // the body, unless Request::onBody took it or it was declined
  Status bodyStatus{};   // an error when the body did not arrive whole (see the two phases above)

  // "500 Internal Server Error": the code, one blank, the reason phrase.
  std::string StatusText() const;
  // The first value of header `name`, compared without regard to letter case; absent when missing.
  std::optional<std::string> Header(std::string_view name) const;
};

// Performs one exchange; see the contract at the top of this file. Fails only when no response head
// arrived (or the request cannot be made at all, e.g. a malformed URL).
std::expected<Response, Error> Do(const Request& request);

// The proxy Do() would use for `request` under the current environment (see Proxies above), or absent
// for a direct connection. Always absent for ProxyMode::kNone.
std::optional<std::string> ProxyFor(const Request& request);

// True when a NO_PROXY value exempts `host` (a name, or an IP address with or without brackets) on
// `port` (decimal text; may be empty). Entries are separated by commas, blanks around them are ignored
// and letter case does not matter:
//   "*"                  every host
//   "example.com"        that host and every name below it (a leading "." or "*." changes nothing)
//   "example.com:8443"   the same, only on that port
//   "10.1.2.3", "::1"    that address ("[::1]:8443" only on that port)
//   "10.0.0.0/8"         every address in that range (IPv4 or IPv6)
// A name entry never matches an address and an address entry never matches a name.
bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port);

}  // namespace corvantis::http
