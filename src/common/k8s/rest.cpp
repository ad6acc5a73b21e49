/*
 * Builds and sends the GET requests of the Kubernetes client. InClusterConfig finds the API server
 * from the environment and the service-account files, RestClient::New reads the token once, and
 * GetJson or GetStatus turn a path and query into a URL and go through Send. Each Send first waits
 * on the shared token bucket, then rereads the token file so a rotated token is picked up, and
 * attaches the CA file, timeout and body limit. Answers outside 2xx become errors carrying the
 * API's Status message when there is one, with 404 marked as not found.
 */
#include "common/k8s/rest.h"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "common/json/json.h"
#include "common/platform/environment.h"
#include "common/platform/files.h"
#include "common/sync/mutex.h"
#include "common/text/text.h"

namespace corvantis::k8s {
namespace {

// A token file or an error body without the line end and spaces around it.
std::string TrimSpace(std::string_view s) { return std::string(text::Trim(s, text::kLineSpace)); }

// "host:port", with brackets around an IPv6 address.
std::string JoinHostPort(const std::string& host, const std::string& port) {
  // Any colon is taken to mean an IPv6 address; for example host fd00::1 with port 443 gives
  // [fd00::1]:443.
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The error for an answer other than 2xx: the API's own message when the body is a status object.
Error ApiError(const http::Response& resp) {
  // Only 404 gets its own kind, so callers can tell a missing object apart from every other
  // failure.
  ErrorKind kind = resp.status == 404 ? ErrorKind::kNotFound : ErrorKind::kGeneric;
  auto body = json::Parse<nlohmann::json>(resp.body);
  // Only a Status object with a non-empty string message is used; anything else falls through to
  // the raw body below.
  if (body && body->is_object() && body->value("kind", "") == "Status") {
    auto message = body->find("message");
    if (message != body->end() && message->is_string() && !message->get<std::string>().empty()) {
      return Error(message->get<std::string>(), kind);
    }
  }
  // The trimmed raw body is the fallback; with an empty body only the status text remains.
  std::string text = TrimSpace(resp.body);
  if (text.empty()) return Error(fmt::format("the server answered {}", resp.StatusText()), kind);
  return Error(fmt::format("the server answered {}: {}", resp.StatusText(), text), kind);
}

}  // namespace

// Percent-encodes every byte outside letters, digits and - . _ ~, one byte at a time, so a
// multi-byte UTF-8 character gives one %XX per byte; for example "a b=c" becomes a%20b%3Dc.
std::string Escape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                 c == '.' || c == '_' || c == '~';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Both variables must be set; the address always gets the https scheme.
std::expected<RestConfig, Error> InClusterConfig(const InClusterOptions& options) {
  std::string host = platform::GetEnv("KUBERNETES_SERVICE_HOST");
  std::string port = platform::GetEnv("KUBERNETES_SERVICE_PORT");
  if (host.empty() || port.empty()) {
    return Fail(
        "not running in a Kubernetes cluster: KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT "
        "are not set");
  }
  RestConfig config;
  config.host = "https://" + JoinHostPort(host, port);
  config.tokenFile = options.serviceAccountDir + "/token";
  // Only the CA file is checked here; the token file is read later, by RestClient::New.
  config.caFile = options.serviceAccountDir + "/ca.crt";
  // The CA is read by the TLS layer at every request; make sure now that it is there at all.
  if (auto ca = platform::ReadWholeFile(config.caFile); !ca) return Fail(ca.error());
  return config;
}

// A token that cannot be read at start fails the whole client, unlike Token, which later keeps the
// old token when a read fails.
std::expected<std::shared_ptr<RestClient>, Error> RestClient::New(RestConfig config) {
  auto token = platform::ReadWholeFile(config.tokenFile);
  if (!token) return Fail(token.error());
  return std::shared_ptr<RestClient>(new RestClient(std::move(config), TrimSpace(*token)));
}

// bucket_ reads from config_ after the move, so config_ must be declared before bucket_; the
// bucket starts full.
RestClient::RestClient(RestConfig config, std::string token)
    : config_(std::move(config)), bucket_(config_.qps, config_.burst), token_(std::move(token)) {}

// The file is read outside the lock, so a slow read does not hold up other callers; only the swap
// of token_ is guarded.
std::string RestClient::Token() {
  auto fresh = platform::ReadWholeFile(config_.tokenFile);
  sync::MutexLock lock(mu_);
  // A token being rotated may be missing for a moment; the last one read stays good until then.
  if (fresh) token_ = TrimSpace(*fresh);
  return token_;
}

// Trailing slashes of the host are dropped so the path's own slash is not doubled; keys and values
// are escaped and joined with ? then &, in the iteration order of query.
std::string RestClient::Url(std::string_view path, const Query& query) const {
  std::string url = config_.host;
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += path;
  char sep = '?';
  for (const auto& [k, v] : query) {
    url += fmt::format("{}{}={}", sep, Escape(k), Escape(v));
    sep = '&';
  }
  return url;
}

// The rate limit is waited on before the token is read, so a caller held up by the bucket still
// sends the newest token.
std::expected<http::Response, Error> RestClient::Send(const std::string& url) {
  bucket_.Wait();
  std::string token = Token();
  http::Request req;
  req.method = "GET";
  req.url = url;
  req.headers = {{"Accept", "application/json"}, {"Authorization", "Bearer " + token}};
  if (!config_.userAgent.empty()) req.headers.emplace_back("User-Agent", config_.userAgent);
  req.timeout = config_.timeout;
  req.bodyLimit = kMaxAnswer;
  req.cancel = config_.cancel;
  req.caFile = config_.caFile;
  return http::Do(req);
}

// Failures are checked in order: the transport, a body that could not be read in full, a status
// outside 2xx, and last a body that is not JSON.
std::expected<nlohmann::json, Error> RestClient::GetJson(std::string_view path, const Query& query) {
  auto resp = Send(Url(path, query));
  if (!resp) return Fail(resp.error());
  if (!resp->bodyStatus) return Fail(resp->bodyStatus.error());
  if (resp->status < 200 || resp->status > 299) return Fail(ApiError(*resp));
  auto body = json::Parse<nlohmann::json>(resp->body);
  if (!body) return Fail(fmt::format("the server's answer to {} is not JSON", path));
  return body;
}

// Any transport failure gives 0 rather than an error, which no HTTP status can be; the body is
// ignored.
int RestClient::GetStatus(std::string_view path) {
  auto resp = Send(Url(path, {}));
  return resp ? resp->status : 0;
}

}  // namespace corvantis::k8s
