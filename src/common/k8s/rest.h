// The REST side of the Kubernetes client: where the API server is, how we prove who we are, and how
// often we may ask. Every request is one GET over the HTTP layer, with the service account's bearer
// token, the configured user agent, TLS checked against the cluster's CA, and a turn from the client's
// token bucket.
//
// A RestClient is shared (through K8sClient copies) by every task that uses the client; all of its
// operations are safe from any task. The rate limit is one bucket per RestClient.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/http/http.h"
#include "common/k8s/rate_limit.h"
#include "common/sync/mutex.h"

namespace corvantis::k8s {

// The largest answer body read; a longer one fails the request (lists of a big cluster run to tens of
// MiB).
inline constexpr uint64_t kMaxAnswer = 64 * 1024 * 1024;

// Where the pod's service account credentials are mounted.
inline constexpr std::string_view kServiceAccountDir = "/var/run/secrets/kubernetes.io/serviceaccount";

struct RestConfig {
  // Base URL of the API server, "https://10.96.0.1:443"; request paths are appended to it.
  std::string host;
  // File holding the bearer token. It is read again at every request, so a rotated token is picked up
  // as soon as the file changes; when a read fails the last token read is used.
  std::string tokenFile;
  // PEM file of the CA that the API server's certificate must be signed by.
  std::string caFile;
  // Sent as the User-Agent of every request; nothing is sent when empty.
  std::string userAgent;
  // Client-side rate limit: tokens per second and bucket size.
  double qps = 1000;
  int burst = 1000;
  // Limit for each whole request.
  std::chrono::milliseconds timeout{30000};
  // Calls off every request in flight when raised (the agent's stop); null: never. Must outlive the
  // client.
  const sync::Signal* cancel = nullptr;
};

struct InClusterOptions {
  // Directory with the files "token" and "ca.crt"; tests point it at their own.
  std::string serviceAccountDir{kServiceAccountDir};
};

// The configuration of a client running in a pod: the API server from KUBERNETES_SERVICE_HOST and
// KUBERNETES_SERVICE_PORT, the token and CA from the service account directory. Fails outside a cluster
// (the variables are not set) and when the token or the CA file cannot be read.
std::expected<RestConfig, Error> InClusterConfig(const InClusterOptions& options = {});

// Query parameters, sent in key order.
using Query = std::map<std::string, std::string>;

class RestClient {
 public:
  // Reads the token file once; an unreadable token file is an error.
  static std::expected<std::shared_ptr<RestClient>, Error> New(RestConfig config);

  // GET of `path` (already escaped, starting with "/"), returning the JSON body of a 2xx answer.
  // Any other answer is an error whose text is the API's own message when the body is an API status
  // object; a 404 answer has ErrorKind::kNotFound. Failures of the exchange are returned as they are.
  std::expected<nlohmann::json, Error> GetJson(std::string_view path, const Query& query = {});

  // GET of `path`; the HTTP status code of the answer, 0 when no answer arrived.
  int GetStatus(std::string_view path);

 private:
  RestClient(RestConfig config, std::string token);

  // The current bearer token, re-read from the token file.
  std::string Token();
  // One GET of `url` with our headers, after waiting for a turn from the bucket.
  std::expected<http::Response, Error> Send(const std::string& url);
  std::string Url(std::string_view path, const Query& query) const;

  const RestConfig config_;
  TokenBucket bucket_;
  sync::Mutex mu_;
  std::string token_ GUARDED_BY(mu_);  // the last token read from config_.tokenFile
};

// Escapes one path segment or query value: everything but letters, digits and "-._~" as %XX.
std::string Escape(std::string_view text);

}  // namespace corvantis::k8s
