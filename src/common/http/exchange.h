// The byte exchange of one hop: the part of an HTTP exchange that each platform carries its own way (our
// HTTP/1.1 client over TCP and OpenSSL on Linux, WinHTTP on Windows), under the rules http.cpp keeps for
// both: which proxy, which URL and header fields, how long, how much, and every error text. Internal to
// the http package.
//
// StartExchange connects (to `proxy` when there is one, straight to the server otherwise: it applies no
// proxy rules of its own and keeps nothing alive), sends the request and reads the final response's
// head. The HopExchange it returns then reads the body, once. Both give up at the hop's deadline with
// ErrorKind::kTimeout and within a moment of the cancel signal's raise with ErrorKind::kCancelled; any
// other failure is ErrorKind::kGeneric with a text that says what went wrong ("receive: connection reset
// by peer"). The caller puts the method and the URL in front of that text and masks it.
//
// A HopExchange belongs to the task that started it; nothing of it outlives its destruction but, on
// Windows, what WinHTTP still holds of a call it was asked to abandon (freed when WinHTTP lets go).
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "common/errors/error.h"
#include "common/http/http.h"
#include "common/http/url.h"
#include "common/http/wire.h"

namespace corvantis::http {

// The proxy as ProxyFor() names it: "host:port", or a URL "http://[user:password@]host[:port]". Without
// a port it listens on 1080, the port proxies are looked for on when none is named.
struct Proxy {
  std::string text;  // as ProxyFor() named it (may hold a password: only for texts that are masked)
  Url url;
  std::string user, password;  // from the user information, percent-decoded
  std::string authorization;   // "Basic ..." from the user information; "" without it
};

// One request to one URL.
struct Hop {
  const Request& request;             // method, header fields (checked), body, caFile, cancel
  const Url& url;                     // request.url, parsed: http or https
  const std::optional<Proxy>& proxy;  // where to connect instead of the server
  Deadline deadline;
};

class HopExchange {
 public:
  virtual ~HopExchange() = default;
  // The body of the response as `framing` (FramingOf the head) delimits it, in order, to `sink`. An
  // error from `sink` stops the body and is returned as it is.
  virtual Status ReadBody(const Framing& framing, const Sink& sink) = 0;
};

// Sends `hop` and reads the final response head into `head` (interim 1xx heads dropped).
std::expected<std::unique_ptr<HopExchange>, Error> StartExchange(const Hop& hop, Response& head);

}  // namespace corvantis::http
