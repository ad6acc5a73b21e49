/*
 * Looks up the Kubernetes facts for a check-in by reading the agent's own pod and then that pod's
 * node through a newly built cluster client, and keeps the first success in the object. ToJson
 * shapes the facts for the request body.
 */
#include "tessary/registrar/k8s_metadata.h"

#include <fmt/format.h>

#include <utility>

#include "common/k8s/client.h"
#include "common/log/log.h"
#include "tessary/versions/versions.h"

namespace corvantis::tessary::registrar {

nlohmann::ordered_json ToJson(const K8sData& data) {
  nlohmann::ordered_json j = {{"cluster", data.Cluster}};
  if (!data.NodeUid.empty()) j["nodeUid"] = data.NodeUid;
  return j;
}

K8sMetadata::K8sMetadata(K8sMetadataOptions options) : options_(std::move(options)) {}

std::optional<K8sData> K8sMetadata::getK8sData(std::string_view cluster, const sync::Signal* cancel) {
  // The cache is checked before the cluster name, so held facts are returned even when the
  // configuration later names no cluster or another one; the held Cluster stays the first name.
  if (k8sData_) return k8sData_;
  if (cluster.empty()) return std::nullopt;
  log::Info().Println("Getting Kubernetes metadata");

  auto [podNamespace, podName] = k8s::ReadEnvironment();
  if (podNamespace.empty() || podName.empty()) {
    log::Error().Println(
        "Ensure that CORVANTIS_POD_NAMESPACE and CORVANTIS_POD_NAME are set in environment via Downard API.");
    return std::nullopt;
  }
  // The user agent carries the version, build and pod name. A client is built on every uncached
  // call, so a failed attempt leaves nothing behind.
  auto client = k8s::NewClient(fmt::format("Corvantis/{}/{}", versions::VersionAndBuild(), podName),
                               options_.inCluster, cancel);
  if (!client) {
    log::Error().Println("Failed to authenticate with kubernetes cluster", client.error());
    return std::nullopt;
  }
  auto pod = client->GetMyPod(podNamespace, podName);
  if (!pod) {
    log::Error().Println("Failed to get own pod", pod.error());
    return std::nullopt;
  }
  auto node = client->GetNode(pod->NodeName);
  if (!node) {
    log::Error().Println("Failed to get own node", node.error());
    return std::nullopt;
  }
  // The cache is set only after both reads succeed; every earlier return leaves it empty, so the
  // next check-in retries.
  k8sData_ = K8sData{.Cluster = std::string(cluster), .NodeUid = node->Uid};
  return k8sData_;
}

K8sMetadata& ProcessK8sMetadata() {
  static K8sMetadata* metadata = new K8sMetadata();
  return *metadata;
}

}  // namespace corvantis::tessary::registrar
