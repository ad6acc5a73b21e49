/*
 * Fetches and decodes the EC2 instance identity document for the check-in. getAwsData resolves the
 * endpoint from the environment, asks for a session token and then for the document, both under
 * one shared deadline, and caches the decoded facts on success. DecodeAwsData is the decoder it
 * uses, and ToJson writes the facts back under the same three keys. A process-wide instance, never
 * destroyed, serves the registrar.
 */
#include "tessary/registrar/metadata.h"

#include <fmt/format.h>

#include <algorithm>
#include <expected>
#include <utility>

#include "common/errors/error.h"
#include "common/http/http.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/platform/environment.h"
#include "common/text/text.h"

namespace corvantis::tessary::registrar {

namespace {

constexpr std::string_view kDefaultEndpoint = "http://169.254.169.254";
constexpr std::string_view kTokenPath = "/latest/api/token";
constexpr std::string_view kDocumentPath = "/latest/dynamic/instance-identity/document";

// Compared without regard to case, so "TRUE" or "True" disables lookups; any other value, or an
// unset variable, leaves them on.
bool Disabled() { return text::EqualFold(platform::GetEnv("AWS_EC2_METADATA_DISABLED"), "true"); }

std::string Endpoint() {
  std::string endpoint = platform::GetEnv("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (endpoint.empty()) endpoint = kDefaultEndpoint;
  while (endpoint.ends_with('/')) endpoint.pop_back();
  return endpoint;
}

}  // namespace

std::expected<AwsData, Error> DecodeAwsData(std::string_view body) {
  auto parsed = json::Parse<nlohmann::json>(body);
  if (!parsed) return Fail("invalid JSON document");
  const nlohmann::json& doc = *parsed;
  if (!doc.is_object())
    return Fail(fmt::format("cannot decode a JSON {} into the document", doc.type_name()));
  AwsData data;
  for (auto [key, field] : {std::pair{"instanceId", &data.InstanceId}, std::pair{"region", &data.Region},
                            std::pair{"accountId", &data.AccountId}}) {
    auto it = doc.find(key);
    // Absent and null keys leave the field empty, while any other non-text type, such as a number,
    // fails the whole decode instead of being skipped.
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) {
      return Fail(fmt::format("cannot decode a JSON {} into \"{}\", a text", it->type_name(), key));
    }
    *field = it->get<std::string>();
  }
  return data;
}

nlohmann::ordered_json ToJson(const AwsData& data) {
  return {{"instanceId", data.InstanceId}, {"region", data.Region}, {"accountId", data.AccountId}};
}

AwsMetadata::AwsMetadata(AwsMetadataOptions options) : options_(std::move(options)) {}

std::optional<AwsData> AwsMetadata::getAwsData(const sync::Signal* cancel) {
  if (awsData_) return awsData_;
  if (Disabled()) return std::nullopt;
  std::string endpoint = Endpoint();
  // An endpoint override with another scheme, or with none, fails before any request is made.
  if (!endpoint.starts_with("http://") && !endpoint.starts_with("https://")) {
    log::Error().Println("Failed to create http request for ec2 metadata");
    return std::nullopt;
  }

  // One deadline spans both requests: if the token request uses most of the limit, the document
  // request gets only what is left.
  const auto deadline = options_.now() + options_.limit;
  // What is left of the one limit for the next request; at least a moment, so an exhausted budget ends
  // in a time-out rather than in no request at all.
  auto remaining = [&] {
    // With 0.4 ms left this gives 1 ms; 5 ms past the deadline also gives 1 ms through the max
    // below.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - options_.now());
    return std::max(left, std::chrono::milliseconds(1));
  };

  http::Request token_req{
      .method = "PUT",
      .url = endpoint + std::string(kTokenPath),
      .headers = {{"X-aws-ec2-metadata-token-ttl-seconds", std::to_string(options_.tokenTtl.count())}},
      .timeout = remaining(),
      .cancel = cancel,
      .bodyLimit = kMaxMetadataAnswer,
      .proxy = http::ProxyMode::kNone};
  auto token = http::Do(token_req);
  // A transport failure such as no answer, a time-out or cancellation ends the lookup here; only a
  // token request that is answered but refused lets the lookup go on, without a token.
  if (!token) {
    log::Debug().Println("Failed to get ec2 instance id", token.error());
    return std::nullopt;
  }
  // A failed body read, such as an answer longer than kMaxMetadataAnswer, also ends the lookup.
  if (!token->bodyStatus) {
    log::Debug().Println("Failed to get ec2 instance id", token->bodyStatus.error());
    return std::nullopt;
  }

  http::Request doc_req{.method = "GET",
                        .url = endpoint + std::string(kDocumentPath),
                        .timeout = remaining(),
                        .cancel = cancel,
                        .bodyLimit = kMaxMetadataAnswer,
                        .proxy = http::ProxyMode::kNone};
  // A refused token request (the service does not offer tokens) leaves the plain request.
  if (token->status == 200 && !token->body.empty())
    doc_req.headers = {{"X-aws-ec2-metadata-token", token->body}};
  auto doc = http::Do(doc_req);
  if (!doc) {
    log::Debug().Println("Failed to get ec2 instance id", doc.error());
    return std::nullopt;
  }
  if (!doc->bodyStatus) {
    log::Debug().Println("Failed to get ec2 instance id", doc->bodyStatus.error());
    return std::nullopt;
  }
  auto data = DecodeAwsData(doc->body);
  if (!data) {
    log::Debug().Println("Bad JSON from ec2 metadata", data.error());
    return std::nullopt;
  }
  // Cached only after decoding succeeds; after that no request is made, even if the environment
  // later disables lookups.
  awsData_ = *data;
  return awsData_;
}

AwsMetadata& ProcessAwsMetadata() {
  static AwsMetadata* instance = new AwsMetadata();
  return *instance;
}

}  // namespace corvantis::tessary::registrar
