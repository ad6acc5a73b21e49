// The exchange over libcurl: one easy handle per request, never shared, never reused.
#include "common/http/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "common/log/log.h"
#include "common/log/redact.h"
#include "common/platform/host.h"
#include "common/text/text.h"

namespace corvantis::http {

namespace {

// The library's global state is set up once, before the first handle, and deliberately never torn
// down: a task may still be inside Do() while the process exits.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// What header lines and the proxy exclusion list are trimmed of.
constexpr std::string_view kLineSpace = " \t\r\n";

std::string_view Trim(std::string_view s) { return text::Trim(s, kLineSpace); }

// Reason phrases for responses that carry none.
constexpr std::pair<int, std::string_view> kStandardReasons[] = {
    {100, "Continue"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

std::string_view StandardReason(int status) {
  for (const auto& [code, text] : kStandardReasons) {
    if (code == status) return text;
  }
  return "";
}

// What the callbacks of one transfer share with Do().
struct Transfer {
  const Request* request;
  bool follow = false;  // a redirect ends this exchange and is followed by the caller
  Response response{};
  bool headDone = false;  // the final response's head has arrived
  bool declined = false;  // readBodyIf said no: the transfer was stopped on purpose
  bool redirect = false;  // a redirect to follow arrived: its body is not read
  std::optional<Error> sinkError{};
};

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

void StartHead(Transfer& t, std::string_view line) {
  // "HTTP/1.1 500 Internal Server Error"
  t.response = Response{};
  t.headDone = false;
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return;
  std::string_view rest = line.substr(sp + 1);
  auto sp2 = rest.find(' ');
  std::string_view code = rest.substr(0, sp2);
  int status = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return;
    status = status * 10 + (c - '0');
  }
  t.response.status = status;
  if (sp2 != std::string_view::npos) t.response.reason = std::string(Trim(rest.substr(sp2 + 1)));
  if (t.response.reason.empty()) t.response.reason = std::string(StandardReason(status));
}

size_t OnHeader(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    StartHead(t, Trim(line));
    return n;
  }
  if (Trim(line).empty()) {
    // End of a head. Interim (1xx) heads are followed by the real one.
    if (t.response.status >= 200) {
      t.headDone = true;
      if (t.follow && IsRedirect(t.response.status) && t.response.Header("Location")) {
        t.redirect = true;
        return 0;  // the next hop's response is the one the caller sees
      }
      if (t.request->readBodyIf && !t.request->readBodyIf(t.response)) {
        t.declined = true;
        return 0;  // stops the transfer before any body byte is read
      }
    }
    return n;
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded continuation of the previous field.
    if (!t.response.headers.empty()) {
      auto& value = t.response.headers.back().second;
      value += ' ';
      value += Trim(line);
    }
    return n;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return n;
  t.response.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                  std::string(Trim(line.substr(colon + 1))));
  return n;
}

size_t OnData(char* data, size_t size, size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  size_t n = size * count;
  if (t.declined) return 0;
  if (t.request->onBody) {
    if (auto s = t.request->onBody(std::string_view(data, n)); !s) {
      t.sinkError = s.error();
      return 0;
    }
    return n;
  }
  t.response.body.append(data, n);
  return n;
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct ListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

bool HasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return text::EqualFold(h.first, name); });
}

// The header list in curl's syntax: "Name: value", "Name;" for an empty value, "Name:" to suppress one
// of the library's own.
std::expected<std::unique_ptr<curl_slist, ListDeleter>, Error> HeaderList(const Request& r) {
  std::unique_ptr<curl_slist, ListDeleter> list;
  auto add = [&](const std::string& line) { list.reset(curl_slist_append(list.release(), line.c_str())); };
  for (const auto& [name, value] : r.headers) {
    bool bad_name = name.empty() || name.find_first_of(":\r\n \t") != std::string::npos;
    if (bad_name || value.find_first_of("\r\n") != std::string::npos) {
      return Fail(fmt::format("{} {}: invalid header field \"{}\"", r.method, r.url, name));
    }
    add(value.empty() ? name + ";" : name + ": " + value);
  }
  if (!HasHeader(r.headers, "Content-Type")) add("Content-Type:");
  add("Expect:");
  return list;
}

std::string CurlText(CURLcode rc, const char* errbuf) {
  std::string_view detail = errbuf[0] != '\0' ? std::string_view(errbuf) : curl_easy_strerror(rc);
  while (!detail.empty() && detail.back() == '\n') detail.remove_suffix(1);
  return std::string(detail);
}

struct UrlParts {
  std::string scheme, host, port;
};

std::optional<UrlParts> SplitUrl(std::string_view url) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
    return std::nullopt;
  auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* text = nullptr;
    if (curl_url_get(u.get(), which, &text, flags) != CURLUE_OK) return std::nullopt;
    std::string out(text);
    curl_free(text);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host) return std::nullopt;
  return UrlParts{text::AsciiLower(*scheme), text::AsciiLower(*host), port.value_or("")};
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

bool NoProxyMatches(std::string_view no_proxy, std::string_view host_text, std::string_view port) {
  std::string host = text::AsciiLower(StripBrackets(Trim(host_text)));
  if (host.ends_with('.')) host.pop_back();
  auto host_ip = platform::ParseIp(host);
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

std::optional<std::string> ProxyFor(const Request& request) {
  if (request.proxy == ProxyMode::kNone) return std::nullopt;
  auto parts = SplitUrl(request.url);
  if (!parts) return std::nullopt;
  std::string proxy;
  if (parts->scheme == "https") {
    proxy = Env("HTTPS_PROXY", "https_proxy");
  } else if (parts->scheme == "http") {
    proxy = Env("HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return std::nullopt;
  std::string host = StripBrackets(parts->host);
  if (host == "localhost") return std::nullopt;
  if (auto ip = platform::ParseIp(host); ip && ip->IsLoopback()) return std::nullopt;
  if (NoProxyMatches(Env("NO_PROXY", "no_proxy"), host, parts->port)) return std::nullopt;
  return proxy;
}

namespace {

// Every error text leaving the layer passes through here: the request's URL and the proxy's may carry
// passwords, and the library quotes URLs (the proxy's above all) in its own messages.
Error Redacted(std::string text, ErrorKind kind, const Request& hop, std::string_view proxy) {
  std::string_view known[] = {hop.url, proxy};
  return Error(log::RedactUrls(text, known), kind);
}

// `location` (absolute or relative) resolved against `base`; absent when it cannot be.
std::optional<std::string> Resolve(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  char* text = nullptr;
  if (curl_url_get(u.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return std::nullopt;
  std::string out(text);
  curl_free(text);
  return out;
}

bool SameOrigin(const std::string& a, const std::string& b) {
  auto pa = SplitUrl(a), pb = SplitUrl(b);
  return pa && pb && pa->scheme == pb->scheme && pa->host == pb->host && pa->port == pb->port;
}

std::string TimeoutText(const Request& request, bool headDone) {
  return fmt::format("timed out after {} {}", log::DurationText(request.timeout),
                     headDone ? "while reading the response body" : "awaiting the response headers");
}

// One request to `hop.url` on a connection of its own, bounded by `limit`. With `follow`, a redirect
// that carries a Location ends the exchange at its head: the response is returned without a body.
std::expected<Response, Error> Exchange(const Request& hop, const Request& original, bool follow,
                                        std::chrono::milliseconds limit) {
  std::string proxy = ProxyFor(hop).value_or("");
  auto fail = [&](std::string text, ErrorKind kind = ErrorKind::kGeneric) {
    return Redacted(std::move(text), kind, hop, proxy);
  };
  auto parts = SplitUrl(hop.url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https")) {
    return Fail(fail(fmt::format("{} {}: not an http or https URL", hop.method, hop.url)));
  }
  auto headers = HeaderList(hop);
  if (!headers) return Fail(fail(headers.error().text()));

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) return Fail(fail(fmt::format("{} {}: cannot create a transfer", hop.method, hop.url)));
  CURL* h = easy.get();
  Transfer t{.request = &hop, .follow = follow};
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  // One connection per exchange: closed afterwards, never taken from or left to a cache.
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  // The proxy is exactly the one decided above. An empty proxy keeps the library from reading the
  // proxy variables on its own, and an empty exemption list keeps it from applying no_proxy on its own
  // (it would read the lower-case spelling first, where the decision reads NO_PROXY first).
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!hop.caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, hop.caFile.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers->get());
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnData);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  if (hop.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body.data());
  }

  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) return std::move(t.response);
  if (t.declined || t.redirect) {
    t.response.body.clear();
    return std::move(t.response);
  }
  if (t.sinkError) {
    t.response.bodyStatus = Fail(*t.sinkError);
    return std::move(t.response);
  }
  bool timeout = rc == CURLE_OPERATION_TIMEDOUT;
  std::string detail = timeout ? TimeoutText(original, t.headDone) : CurlText(rc, errbuf);
  Error err = fail(fmt::format("{} {}: {}", hop.method, hop.url, detail),
                   timeout ? ErrorKind::kTimeout : ErrorKind::kGeneric);
  if (t.headDone) {
    t.response.bodyStatus = Fail(std::move(err));
    return std::move(t.response);
  }
  return Fail(std::move(err));
}

}  // namespace

std::expected<Response, Error> Do(const Request& request) {
  GlobalInit();
  if (request.timeout <= std::chrono::milliseconds::zero()) {
    return Fail(Redacted(fmt::format("{} {}: the time limit must be positive", request.method, request.url),
                         ErrorKind::kGeneric, request, ""));
  }
  const bool follow = request.method == "GET" && request.maxRedirects > 0;
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  Request hop = request;
  for (int redirects = 0;; ++redirects) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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
