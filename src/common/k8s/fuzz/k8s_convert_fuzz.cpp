// libFuzzer target: the conversions of Kubernetes API objects. The input is read as JSON the way API
// replies are read (nesting bounded); every conversion runs on the value, and on each of its "items"
// when it is a list (the list then also serves as the endpoints items).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string_view>

#include "common/json/json.h"
#include "common/k8s/convert.h"

using namespace corvantis::k8s;

namespace {

void convertAll(const nlohmann::json& object, const nlohmann::json& endpointsItems) {
  (void)v1PodToPod(object);
  (void)v1NodeToNode(object);
  (void)v1DeploymentToDeployment(object);
  (void)v1DaemonsetToDaemonset(object);
  (void)v1ToControlledObject(object);
  (void)v1JobToJob(object);
  (void)v1CronjobToCronjob(object);
  (void)replicasetScaledUp(object);
  (void)v1EventToWarningEvent(object,
                              std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  (void)v1ComponentStatusToStatuses(object);
  (void)serviceEndpoints(object, endpointsItems);
  (void)v1ServiceToService(object, endpointsItems);
  if (object.is_object() && object.contains("metadata") && object["metadata"].is_object() &&
      object["metadata"].contains("ownerReferences")) {
    (void)getController(object["metadata"]["ownerReferences"]);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = corvantis::json::Parse<nlohmann::json>(text);
  if (!value) return 0;
  const nlohmann::json noEndpoints = nlohmann::json::array();
  convertAll(*value, noEndpoints);
  if (value->is_object() && value->contains("items") && (*value)["items"].is_array()) {
    const nlohmann::json& items = (*value)["items"];
    for (const auto& item : items) convertAll(item, items);
  }
  return 0;
}
