// K8sClient: the agent's window on the Kubernetes cluster it runs in.
//
// Inside a cluster the check-in finds the agent's own pod (from the namespace and name the downward API
// puts into CORVANTIS_POD_NAMESPACE and CORVANTIS_POD_NAME) and that pod's node; monitoring code lists
// the cluster's workloads, services, jobs, warning events and component health. Every operation is one
// or two GETs against the API server and a conversion into the compact records of records.h.
//
// Errors: an API or transport error is returned unchanged, with no record and an empty list. Within a
// list answer, one object that cannot be read is left out with a Warn line ("Unreadable Kubernetes
// object left out of" and the path and error) and the others are returned; a field that cannot be read
// is left empty (see convert.h). Callers log the errors returned.
//
// Concurrency: a K8sClient holds only the handle of its REST client and may be copied and used from any
// number of tasks; all copies share one rate limit (1000 calls per second, burst 1000).
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "common/k8s/records.h"
#include "common/k8s/rest.h"

namespace corvantis::k8s {

class K8sClient {
 public:
  // A client for an explicit configuration (tests, or an API server outside the pod's own cluster).
  // Fails when the token file cannot be read.
  static std::expected<K8sClient, Error> New(RestConfig config);

  // The agent's own pod, by namespace and name. An empty namespace ("namespace may not be empty") or
  // name ("resource name may not be empty") is an error.
  std::expected<Pod, Error> GetMyPod(std::string_view podNamespace, std::string_view podName) const;
  // A node by name; an empty name is an error.
  std::expected<Node, Error> GetNode(std::string_view nodeName) const;

  // The pods on `node` that have not succeeded, as the API server sees them now.
  std::expected<std::vector<Pod>, Error> ListNodePods(const Node& node) const;
  // Pods not yet given a node.
  std::expected<std::vector<Pod>, Error> ListUnscheduledPods() const;
  std::expected<std::vector<Deployment>, Error> ListDeployments() const;
  std::expected<std::vector<Daemonset>, Error> ListDaemonsets() const;
  // Only replica sets asked to run at least one pod.
  std::expected<std::vector<Replicaset>, Error> ListReplicasets() const;
  std::expected<std::vector<Statefulset>, Error> ListStatefulsets() const;
  std::expected<std::vector<ReplicationController>, Error> ListReplicationControllers() const;
  // Jobs that have not succeeded yet.
  std::expected<std::vector<Job>, Error> ListJobs() const;
  // Cron jobs from batch/v1; from batch/v1beta1 only when the server does not serve batch/v1.
  std::expected<std::vector<Cronjob>, Error> ListCronjobs() const;
  std::expected<std::vector<ComponentStatus>, Error> ListComponentStatuses() const;
  // Warning events of the last 30 minutes, without the reasons of eventReasonBlacklist.
  std::expected<std::vector<Event>, Error> ListWarningEvents() const;
  // Services with their ready endpoints.
  std::expected<std::vector<Service>, Error> ListServices() const;
  // The HTTP status of the API server's "/healthz", 0 when no answer arrived.
  int GetApiStatus() const;

 private:
  explicit K8sClient(std::shared_ptr<RestClient> clientset) : clientset(std::move(clientset)) {}

  std::shared_ptr<RestClient> clientset;
};

// A client from the pod's in-cluster configuration (see InClusterConfig), sending `userAgent` with every
// request, whose requests `cancel` (may be null) calls off. Outside a cluster, or without a readable
// token or CA file, the configuration's error.
std::expected<K8sClient, Error> NewClient(std::string_view userAgent, const InClusterOptions& options = {},
                                          const sync::Signal* cancel = nullptr);

// The pod namespace and pod name from CORVANTIS_POD_NAMESPACE and CORVANTIS_POD_NAME, each empty when not
// set. Every environment entry is split on each "=", so a value containing "=" gives only its text
// before the first "="; a later entry wins over an earlier one.
std::pair<std::string, std::string> ReadEnvironment();

}  // namespace corvantis::k8s
