// The Kubernetes facts sent with every check-in: the cluster's name, as configured, and the UID of the
// node the agent's pod runs on.
//
// getK8sData(cluster) keeps the first facts it obtains for the life of the object and returns them from
// then on, even when the configuration later names no cluster; a failed lookup keeps nothing, so the
// next check-in tries again. Each attempt builds a new client from the pod's in-cluster configuration,
// reads the agent's own pod (namespace and name from CORVANTIS_POD_NAMESPACE and CORVANTIS_POD_NAME, set
// through the downward API) and then that pod's node. Failures are logged at Error and give absent.
//
// Thread safety: a K8sMetadata is used by one task at a time (the check-in runs on one task at a time).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/k8s/rest.h"

namespace corvantis::tessary::registrar {

struct K8sData {
  std::string Cluster;  // "cluster"
  std::string NodeUid;  // "nodeUid", left out when empty

  bool operator==(const K8sData&) const = default;
};

// {"cluster":...,"nodeUid":...}, "nodeUid" only when it is not empty.
nlohmann::ordered_json ToJson(const K8sData& data);

struct K8sMetadataOptions {
  // Where the service account's "token" and "ca.crt" are mounted; tests point it at their own files.
  k8s::InClusterOptions inCluster{};
};

class K8sMetadata {
 public:
  explicit K8sMetadata(K8sMetadataOptions options = {});

  // The cached facts; else, when `cluster` (the configured cluster name) is not empty, one lookup,
  // called off when `cancel` (may be null) is raised.
  std::optional<K8sData> getK8sData(std::string_view cluster, const sync::Signal* cancel = nullptr);

 private:
  K8sMetadataOptions options_;
  std::optional<K8sData> k8sData_;  // set by the first successful lookup, never cleared
};

// The process-wide cache the registrar uses: created on first use, never destroyed.
K8sMetadata& ProcessK8sMetadata();

}  // namespace corvantis::tessary::registrar
