// The rules of an exchange, one copy for every platform: the proxy decision and NO_PROXY, the redirect
// loop and what a redirect keeps of the request, the one time limit across all hops, the cancel signal
// before each hop, the body bound, the caller's body callbacks and every error text with its secrets
// masked. The bytes of each hop travel through the platform's exchange (exchange.h); URL syntax is
// url.h's, the response's framing wire.h's.
#include "common/http/http.h"

#include <fmt/format.h>

#include <algorithm>
#include <memory>

#include "common/http/exchange.h"
#include "common/http/url.h"
#include "common/http/wire.h"
#include "common/log/log.h"
#include "common/log/redact.h"
#include "common/platform/environment.h"
#include "common/platform/host.h"
#include "common/text/base64.h"
#include "common/text/text.h"

namespace corvantis::http {

namespace {

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The first of the two spellings that is set and not empty.
std::string Env(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    if (std::string v = platform::GetEnv(name); !v.empty()) return v;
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
    std::string_view entry = text::Trim(rest.substr(0, comma), text::kLineSpace);
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!entry.empty() && MatchesEntry(entry, host, host_ip, port)) return true;
  }
  return false;
}

}  // namespace

bool NoProxyMatches(std::string_view no_proxy, std::string_view host_text, std::string_view port) {
  std::string host = text::AsciiLower(StripBrackets(text::Trim(host_text, text::kLineSpace)));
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

std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    const int high = i + 2 < s.size() ? text::HexDigitValue(s[i + 1]) : -1;
    const int low = high >= 0 ? text::HexDigitValue(s[i + 2]) : -1;
    if (s[i] == '%' && low >= 0) {
      out += static_cast<char>(high * 16 + low);
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The proxy ProxyFor() named, as the exchange connects to it.
std::expected<Proxy, Error> ParseProxy(const std::string& text) {
  auto url = ParseUrl(text.find("://") == std::string::npos ? "http://" + text : text);
  if (url && url->scheme != "http") return Fail(fmt::format("Unsupported proxy scheme for '{}'", text));
  if (!url || url->target != "/") return Fail(fmt::format("Unsupported proxy syntax in '{}'", text));
  Proxy proxy{text, *url, "", "", ""};
  if (!url->portWritten) proxy.url.port = "1080";
  if (!url->userinfo.empty()) {
    const std::string_view info = url->userinfo;
    const size_t colon = info.find(':');
    proxy.user = PercentDecoded(info.substr(0, colon));
    if (colon != std::string_view::npos) proxy.password = PercentDecoded(info.substr(colon + 1));
    proxy.authorization = "Basic " + text::EncodeBase64(PercentDecoded(info));
  }
  return proxy;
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
  if (auto fields = CheckHeaderFields(hop.headers); !fields) return Fail(fail(fields.error().text()));

  Response response;
  auto exchange = StartExchange(Hop{hop, *url, proxy, deadline}, response);
  if (!exchange) return Fail(failed(exchange.error()));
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
  Status body = (*exchange)->ReadBody(*framing, [&](std::string_view piece) -> Status {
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
