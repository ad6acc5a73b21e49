// The EC2 facts sent with every check-in: instance ID, region and AWS account ID from the instance
// identity document of the instance metadata service.
//
// getAwsData() asks the metadata service at most once per call and keeps the first document it gets for
// the life of the object; a failed lookup keeps nothing, so the next check-in tries again. The whole
// lookup — session token and document — is bounded by one time limit (3 s), never goes through a
// proxy and keeps no connection open.
//
// The usual environment settings of AWS tools apply, read at every lookup:
//   AWS_EC2_METADATA_DISABLED=true          (any letter case) no lookup at all: absent, nothing logged
//   AWS_EC2_METADATA_SERVICE_ENDPOINT=URL   the service's base URL instead of the link-local address
// Tests, CI and demos set one of them, so nothing ever reaches the link-local address from there.
//
// Session tokens: the lookup first asks for a session token (PUT /latest/api/token with a short TTL) and
// sends it with the document request, because instances that require tokens refuse the plain request.
// When the token request is answered but refused (any status but 200), the document is asked for
// without a token; when nothing answers, the lookup stops there. Each answer is read up to
// kMaxMetadataAnswer; a longer one fails the lookup.
//
// Thread safety: an AwsMetadata is used by one task at a time (the check-in runs on one task at a time).
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/sync/signal.h"

namespace corvantis::tessary::registrar {

struct AwsData {
  std::string InstanceId;  // "instanceId"
  std::string Region;      // "region"
  std::string AccountId;   // "accountId"

  bool operator==(const AwsData&) const = default;
};

// {"instanceId":...,"region":...,"accountId":...}: every key, also when empty, in this order.
nlohmann::ordered_json ToJson(const AwsData& data);

// The largest instance identity document read.
inline constexpr uint64_t kMaxMetadataAnswer = 1024 * 1024;

// Reads the instance identity document: a JSON object whose "instanceId", "region" and "accountId" are
// texts (absent or null: empty); other keys are ignored. Errors: "invalid JSON document", or the JSON
// type that cannot be decoded into the document or into one of the three texts.
std::expected<AwsData, Error> DecodeAwsData(std::string_view body);

struct AwsMetadataOptions {
  // The whole lookup, token request included.
  std::chrono::milliseconds limit = std::chrono::seconds(3);
  // Lifetime asked for the session token; it is used for one request right away.
  std::chrono::seconds tokenTtl = std::chrono::seconds(60);
  // The clock the limit is measured by; tests move it forward themselves.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

class AwsMetadata {
 public:
  explicit AwsMetadata(AwsMetadataOptions options = {});

  // The cached facts, else one lookup (see above). Failures are logged at Debug ("Failed to get ec2
  // instance id", "Bad JSON from ec2 metadata") or, for an endpoint that is not an http(s) URL, at Error
  // ("Failed to create http request for ec2 metadata"), and give absent.
  // `cancel` (may be null) calls the lookup off when raised; that too gives absent.
  std::optional<AwsData> getAwsData(const sync::Signal* cancel = nullptr);

 private:
  AwsMetadataOptions options_;
  std::optional<AwsData> awsData_;  // set by the first successful lookup, never cleared
};

// The process-wide cache the registrar uses: created on first use, never destroyed.
AwsMetadata& ProcessAwsMetadata();

}  // namespace corvantis::tessary::registrar
