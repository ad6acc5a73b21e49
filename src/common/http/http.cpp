// The exchange over our own HTTP/1.1 client: one connection per request (TCP from the platform layer,
// TLS from OpenSSL), never shared, never reused. Requests are written and responses read here; the
// byte stream is transport.h's and URL syntax is url.h's.
#include "common/http/http.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/http/transport.h"
#include "common/http/url.h"
#include "common/http/wire.h"
#include "common/log/log.h"
#include "common/log/redact.h"
#include "common/platform/host.h"
#include "common/platform/net.h"
#include "common/safefunc/safefunc.h"
#include "common/text/text.h"

namespace corvantis::http {

namespace {

// What header lines and the proxy exclusion list are trimmed of.
constexpr std::string_view kLineSpace = " \t\r\n";

std::string_view Trim(std::string_view s) { return text::Trim(s, kLineSpace); }

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The first of the two spellings that is set and not empty.
std::string Env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (const char* v = std::getenv(name); v != nullptr && *v != '\0') return v;
  }
  return "";
}

std::string StripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return std::string(host);
}

bool InRange(const platform::IpAddress& ip, const platform::IpAddress& net, int bits) {
  if (ip.v4 != net.v4 || bits < 0 || static_cast<size_t>(bits) > ip.Size() * 8) return false;
  for (size_t i = 0; bits > 0; ++i, bits -= 8) {
    uint8_t mask = bits >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - bits));
    if ((ip.bytes[i] & mask) != (net.bytes[i] & mask)) return false;
  }
  return true;
}

bool MatchesEntry(std::string_view entry, const std::string& host,
                  const std::optional<platform::IpAddress>& host_ip, std::string_view port) {
  if (entry == "*") return true;
  if (auto slash = entry.find('/'); slash != std::string_view::npos) {
    auto net = platform::ParseIp(StripBrackets(entry.substr(0, slash)));
    std::string_view bits_text = entry.substr(slash + 1);
    if (!net || !host_ip || bits_text.empty() || bits_text.size() > 3 ||
        !std::all_of(bits_text.begin(), bits_text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return false;
    }
    return InRange(*host_ip, *net, std::stoi(std::string(bits_text)));
  }
  std::string_view ehost = entry, eport;
  if (entry.front() == '[') {
    auto close = entry.find(']');
    if (close == std::string_view::npos) return false;
    ehost = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    if (rest.starts_with(':')) eport = rest.substr(1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    auto colon = entry.find(':');
    ehost = entry.substr(0, colon);
    eport = entry.substr(colon + 1);
  }
  if (!eport.empty() && eport != port) return false;
  if (auto eip = platform::ParseIp(ehost)) return host_ip && *host_ip == *eip;
  if (host_ip) return false;
  if (ehost.starts_with("*.")) {
    ehost.remove_prefix(2);
  } else if (ehost.starts_with('.')) {
    ehost.remove_prefix(1);
  }
  if (ehost.ends_with('.')) ehost.remove_suffix(1);
  if (ehost.empty()) return false;
  return host == ehost ||
         (host.size() > ehost.size() && host.ends_with(ehost) && host[host.size() - ehost.size() - 1] == '.');
}

}  // namespace

std::string Response::StatusText() const {
  return reason.empty() ? std::to_string(status) : fmt::format("{} {}", status, reason);
}

std::optional<std::string> Response::Header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (text::EqualFold(n, name)) return v;
  }
  return std::nullopt;
}

namespace {

// NO_PROXY against a host already settled as a name (`host_ip` absent) or an address.
bool Exempts(std::string_view no_proxy, std::string host, const std::optional<platform::IpAddress>& host_ip,
             std::string_view port) {
  if (host.ends_with('.')) host.pop_back();
  std::string list = text::AsciiLower(no_proxy);
  std::string_view rest = list;
  while (!rest.empty()) {
    auto comma = rest.find(',');
    std::string_view entry = Trim(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!entry.empty() && MatchesEntry(entry, host, host_ip, port)) return true;
  }
  return false;
}

}  // namespace

bool NoProxyMatches(std::string_view no_proxy, std::string_view host_text, std::string_view port) {
  std::string host = text::AsciiLower(StripBrackets(Trim(host_text)));
  return Exempts(no_proxy, host, platform::ParseIp(host), port);
}

std::optional<std::string> ProxyFor(const Request& request) {
  if (request.proxy == ProxyMode::kNone) return std::nullopt;
  auto url = ParseUrl(request.url);
  if (!url) return std::nullopt;
  std::string proxy;
  if (url->scheme == "https") {
    proxy = Env("HTTPS_PROXY", "https_proxy");
  } else if (url->scheme == "http") {
    proxy = Env("HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return std::nullopt;
  if (url->host == "localhost") return std::nullopt;
  if (url->address && url->address->IsLoopback()) return std::nullopt;
  if (Exempts(Env("NO_PROXY", "no_proxy"), url->host, url->address, url->port)) return std::nullopt;
  return proxy;
}

namespace {

// Every error text leaving the layer passes through here: the request's URL and the proxy's may carry
// passwords, and the library quotes URLs (the proxy's above all) in its own messages.
Error Redacted(std::string text, ErrorKind kind, const Request& hop, std::string_view proxy) {
  std::string_view known[] = {hop.url, proxy};
  return Error(log::RedactUrls(text, known), kind);
}

bool SameOrigin(const std::string& a, const std::string& b) {
  auto pa = ParseUrl(a), pb = ParseUrl(b);
  return pa && pb && pa->scheme == pb->scheme && pa->host == pb->host && pa->port == pb->port;
}

constexpr char kCancelledText[] = "the exchange was cancelled";

// "16 MiB", "64 KiB", "1000 bytes": a bound as people write it.
std::string SizeText(uint64_t bytes) {
  if (bytes != 0 && bytes % (1024 * 1024) == 0) return fmt::format("{} MiB", bytes / (1024 * 1024));
  if (bytes != 0 && bytes % 1024 == 0) return fmt::format("{} KiB", bytes / 1024);
  return fmt::format("{} bytes", bytes);
}

Error TooLarge(uint64_t limit) {
  return Error(fmt::format("the response body is larger than {}", SizeText(limit)), ErrorKind::kTooLarge);
}

std::string TimeoutText(const Request& request, bool headDone) {
  return fmt::format("timed out after {} {}", log::DurationText(request.timeout),
                     headDone ? "while reading the response body" : "awaiting the response headers");
}

// What a lookup task hands back to the exchange that started it. Shared, so that a lookup that outlives
// its exchange's time limit has somewhere to put its answer.
struct LookupResult {
  std::mutex mu;
  std::condition_variable done;
  std::optional<std::expected<std::vector<platform::IpAddress>, Error>> addresses;  // guarded by mu
};

// The addresses of the host of `url`, found by `deadline`. An address is taken as it is and names under
// "localhost" are the loopback addresses, without asking the resolver; any other name is resolved on a
// task of its own, which is abandoned (not waited for) when the deadline or the cancel signal comes
// first.
std::expected<std::vector<platform::IpAddress>, Error> Addresses(const Url& url, Deadline deadline,
                                                                 const sync::Signal* cancel) {
  if (url.address) return std::vector{*url.address};
  const std::string& host = url.host;
  if (host == "localhost" || host.ends_with(".localhost")) {
    return std::vector{*platform::ParseIp("127.0.0.1"), *platform::ParseIp("::1")};
  }
  auto result = std::make_shared<LookupResult>();
  safefunc::Go("http lookup", [result, host] {
    auto found = platform::LookupHost(host);
    std::lock_guard lock(result->mu);
    result->addresses = std::move(found);
    result->done.notify_all();
  });
  std::unique_lock lock(result->mu);
  for (;;) {
    // A cancellable wait looks at its signal again after every slice.
    const Deadline until =
        cancel != nullptr
            ? std::min(deadline, std::chrono::steady_clock::now() + platform::TcpStream::kCancelSlice)
            : deadline;
    if (result->done.wait_until(lock, until, [&] { return result->addresses.has_value(); })) break;
    if (cancel != nullptr && cancel->Raised()) return Fail("cancelled", ErrorKind::kCancelled);
    if (std::chrono::steady_clock::now() >= deadline) return Fail("timed out", ErrorKind::kTimeout);
  }
  return std::move(*result->addresses);
}

// A connection to the first of `addresses` that accepts one.
std::expected<platform::TcpStream, Error> ConnectAny(const std::vector<platform::IpAddress>& addresses,
                                                     uint16_t port, Deadline deadline,
                                                     const sync::Signal* cancel) {
  std::optional<Error> last;
  for (const auto& address : addresses) {
    auto stream = platform::TcpStream::Connect(address, port, deadline, CancelledBy(cancel));
    if (stream || stream.error().Is(ErrorKind::kTimeout) || stream.error().Is(ErrorKind::kCancelled))
      return stream;
    last = stream.error();
  }
  return Fail(*last);
}

// The proxy as ProxyFor() names it: "host:port", or a URL "http://[user:password@]host[:port]". Without
// a port it listens on 1080, the port proxies are looked for on when none is named.
struct Proxy {
  Url url;
  std::string authorization;  // "Basic ..." from the user information; "" without it
};

std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    auto hex = [](char c) {
      return c >= '0' && c <= '9'   ? c - '0'
             : c >= 'a' && c <= 'f' ? c - 'a' + 10
             : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                    : -1;
    };
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

std::string Base64(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

std::expected<Proxy, Error> ParseProxy(const std::string& text) {
  auto url = ParseUrl(text.find("://") == std::string::npos ? "http://" + text : text);
  if (url && url->scheme != "http") return Fail(fmt::format("Unsupported proxy scheme for '{}'", text));
  if (!url || url->target != "/") return Fail(fmt::format("Unsupported proxy syntax in '{}'", text));
  Proxy proxy{*url, ""};
  if (!url->portWritten) proxy.url.port = "1080";
  if (!url->userinfo.empty()) proxy.authorization = "Basic " + Base64(PercentDecoded(url->userinfo));
  return proxy;
}

// Asks the proxy on `c` for a tunnel to the server of `url`.
Status Tunnel(Connection& c, const Url& url, const Proxy& proxy, Deadline deadline) {
  std::string target = fmt::format("{}:{}", url.ipv6 ? "[" + url.host + "]" : url.host, url.port);
  std::string head = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", target, target);
  if (!proxy.authorization.empty()) head += fmt::format("Proxy-Authorization: {}\r\n", proxy.authorization);
  head += "\r\n";
  if (auto sent = c.WriteAll(head, deadline); !sent) return sent;
  ConnectionSource source(c, deadline);
  Input in(source);
  Response reply;
  if (auto read = ReadFinalHead(in, reply); !read) return read;
  if (reply.status / 100 != 2) return Fail(fmt::format("CONNECT tunnel failed, response {}", reply.status));
  if (!in.Available().empty()) return Fail("the proxy sent data into the tunnel before it was used");
  return {};
}

// The connection an exchange with `url` speaks on: straight to the server, or through `proxy`
// (`proxyText` as ProxyFor() named it), with TLS for https.
std::expected<std::unique_ptr<Connection>, Error> Open(const Url& url, const std::optional<Proxy>& proxy,
                                                       const std::string& proxyText,
                                                       const std::string& caFile, Deadline deadline,
                                                       const sync::Signal* cancel) {
  const Url& peer = proxy ? proxy->url : url;
  auto addresses = Addresses(peer, deadline, cancel);
  if (!addresses) {
    if (!addresses.error().Is(ErrorKind::kGeneric)) return Fail(addresses.error());
    return Fail(fmt::format("Could not resolve {}: {}", proxy ? "proxy" : "host", peer.host));
  }
  auto stream = ConnectAny(*addresses, peer.PortNumber(), deadline, cancel);
  if (!stream) {
    if (!proxy || !stream.error().Is(ErrorKind::kGeneric)) return Fail(stream.error());
    return Fail(fmt::format("proxy '{}': {}", proxyText, stream.error().text()));
  }
  auto connection = std::make_unique<Connection>(std::move(*stream), cancel);
  if (url.scheme == "https") {
    if (proxy) {
      if (auto tunnel = Tunnel(*connection, url, *proxy, deadline); !tunnel) return Fail(tunnel.error());
    }
    if (auto tls = connection->StartTls(url.host, url.address, caFile, deadline); !tls) {
      return Fail(tls.error());
    }
  }
  return connection;
}

// One request to `hop.url` on a connection of its own, bounded by `limit`. With `follow`, a redirect
// that carries a Location ends the exchange at its head: the response is returned without a body.
std::expected<Response, Error> Exchange(const Request& hop, const Request& original, bool follow,
                                        std::chrono::milliseconds limit) {
  const Deadline deadline = std::chrono::steady_clock::now() + limit;
  std::string proxyText = ProxyFor(hop).value_or("");
  bool headDone = false;
  auto fail = [&](std::string detail, ErrorKind kind = ErrorKind::kGeneric) {
    return Redacted(fmt::format("{} {}: {}", hop.method, hop.url, detail), kind, hop, proxyText);
  };
  // A failure on the way: a time-out is told in the caller's terms, with the phase it ended.
  auto failed = [&](const Error& e) {
    if (e.Is(ErrorKind::kTimeout)) return fail(TimeoutText(original, headDone), ErrorKind::kTimeout);
    if (e.Is(ErrorKind::kCancelled)) return fail(kCancelledText, ErrorKind::kCancelled);
    return fail(e.text(), e.kind());
  };
  auto url = ParseUrl(hop.url);
  if (!url && url.error().text() != kNotAbsolute) return Fail(fail(url.error().text()));
  if (!url || (url->scheme != "http" && url->scheme != "https"))
    return Fail(fail("not an http or https URL"));
  std::optional<Proxy> proxy;
  if (!proxyText.empty()) {
    auto parsed = ParseProxy(proxyText);
    if (!parsed) return Fail(fail(parsed.error().text()));
    proxy = std::move(*parsed);
  }
  // Plain http goes to the proxy as a request for the whole URL; https goes through a tunnel.
  const bool forward = proxy && url->scheme == "http";
  auto head = RequestHead(hop, *url, forward, forward ? proxy->authorization : "");
  if (!head) return Fail(fail(head.error().text()));

  auto connection = Open(*url, proxy, proxyText, hop.caFile, deadline, hop.cancel);
  if (!connection) return Fail(failed(connection.error()));
  Status sent = (*connection)->WriteAll(*head, deadline);
  if (sent && hop.method != "GET" && hop.method != "HEAD") sent = (*connection)->WriteAll(hop.body, deadline);
  if (!sent) return Fail(failed(sent.error()));

  ConnectionSource source(**connection, deadline);
  Input in(source);
  Response response;
  if (auto read = ReadFinalHead(in, response); !read) return Fail(failed(read.error()));
  auto framing = FramingOf(hop, response);
  if (!framing) return Fail(failed(framing.error()));
  headDone = true;
  // The next hop's response is the one the caller sees.
  if (follow && IsRedirect(response.status) && response.Header("Location")) return response;
  if (hop.readBodyIf && !hop.readBodyIf(response)) return response;

  if (framing->kind == Framing::kLength && framing->length > hop.bodyLimit) {
    response.bodyStatus = Fail(fail(TooLarge(hop.bodyLimit).text(), ErrorKind::kTooLarge));
    return response;
  }
  std::optional<Error> sinkError;
  uint64_t taken = 0;
  Status body = ReadBody(in, *framing, [&](std::string_view piece) -> Status {
    if (piece.size() > hop.bodyLimit - taken) return Fail(TooLarge(hop.bodyLimit));
    taken += piece.size();
    if (!hop.onBody) {
      response.body.append(piece);
      return {};
    }
    if (auto taken = hop.onBody(piece); !taken) {
      sinkError = taken.error();
      return taken;
    }
    return {};
  });
  if (!body) response.bodyStatus = Fail(sinkError ? std::move(*sinkError) : failed(body.error()));
  return response;
}

}  // namespace

std::expected<Response, Error> Do(const Request& request) {
  if (request.timeout <= std::chrono::milliseconds::zero()) {
    return Fail(Redacted(fmt::format("{} {}: the time limit must be positive", request.method, request.url),
                         ErrorKind::kGeneric, request, ""));
  }
  const bool follow = request.method == "GET" && request.maxRedirects > 0;
  const auto deadline = request.clock->SteadyNow() + request.timeout;
  Request hop = request;
  for (int redirects = 0;; ++redirects) {
    if (request.cancel != nullptr && request.cancel->Raised()) {
      return Fail(Redacted(fmt::format("{} {}: {}", hop.method, hop.url, kCancelledText),
                           ErrorKind::kCancelled, hop, ""));
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - request.clock->SteadyNow());
    if (left <= std::chrono::milliseconds::zero()) {
      return Fail(Redacted(fmt::format("{} {}: {}", hop.method, hop.url, TimeoutText(request, false)),
                           ErrorKind::kTimeout, hop, ""));
    }
    auto response = Exchange(hop, request, follow, left);
    if (!response || !follow || !IsRedirect(response->status) || !response->Header("Location")) {
      return response;
    }
    if (redirects == request.maxRedirects) {
      return Fail(Redacted(fmt::format("{} {}: stopped after {} redirects", hop.method, hop.url, redirects),
                           ErrorKind::kGeneric, hop, ""));
    }
    const std::string location = *response->Header("Location");
    auto next = Resolve(hop.url, location);
    if (!next) {
      return Fail(Redacted(fmt::format("{} {}: {} with an unusable Location \"{}\"", hop.method, hop.url,
                                       response->StatusText(), location),
                           ErrorKind::kGeneric, hop, location));
    }
    // Header fields the caller gave are meant for the server it named, not for another one.
    if (!SameOrigin(hop.url, *next)) hop.headers.clear();
    hop.url = std::move(*next);
  }
}

}  // namespace corvantis::http
