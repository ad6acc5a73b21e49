// libFuzzer target: the EC2 instance identity document decoder.
//
// Properties:
//  - agreement with a model: the document read as JSON decodes exactly when it is an object whose three
//    keys are each absent, null or a text, and then into those texts (empty for absent or null);
//  - round trip: the decoded facts, written as the check-in writes them (ToJson), decode to the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/json/json.h"
#include "tessary/registrar/metadata.h"

using corvantis::tessary::registrar::AwsData;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto decoded = corvantis::tessary::registrar::DecodeAwsData(body);

  // The model, over the document as the one JSON reader reads it.
  const auto doc = corvantis::json::Parse<nlohmann::ordered_json>(body);
  bool ok = doc && doc->is_object();
  AwsData want;
  if (ok) {
    for (auto [key, field] : {std::pair{"instanceId", &want.InstanceId}, std::pair{"region", &want.Region},
                              std::pair{"accountId", &want.AccountId}}) {
      if (!doc->contains(key) || (*doc)[key].is_null()) continue;
      if (!(*doc)[key].is_string()) {
        ok = false;
        break;
      }
      *field = (*doc)[key].get<std::string>();
    }
  }
  if (decoded.has_value() != ok) std::abort();
  if (!decoded) return 0;
  if (*decoded != want) std::abort();

  const auto again = corvantis::tessary::registrar::DecodeAwsData(
      corvantis::json::Dump(corvantis::tessary::registrar::ToJson(*decoded)));
  if (!again || *again != *decoded) std::abort();
  return 0;
}
