#include "common/k8s/client.h"

#include <fmt/format.h>

#include <chrono>

#include "common/k8s/convert.h"
#include "common/log/log.h"
#include "common/platform/environment.h"

namespace corvantis::k8s {
namespace {

using nlohmann::json;

// The API server may answer lists from its watch cache instead of asking etcd.
const Query kFromCache = {{"resourceVersion", "0"}};

Query FromCacheWith(std::string fieldSelector) {
  Query q = kFromCache;
  q["fieldSelector"] = std::move(fieldSelector);
  return q;
}

// The "items" of a list answer.
std::expected<json, Error> Items(RestClient& rest, std::string_view path, const Query& query) {
  auto list = rest.GetJson(path, query);
  if (!list) return Fail(list.error());
  if (!list->is_object()) return Fail(fmt::format("the server's answer to {} is not a list", path));
  auto items = list->find("items");
  if (items == list->end() || items->is_null()) return json::array();
  if (!items->is_array()) return Fail(fmt::format("the server's answer to {} is not a list", path));
  return std::move(*items);
}

// True when one item of the list at `path` was converted. An item that cannot be read is left out with a
// Warn line; it never costs the other items of the list.
template <typename T>
bool Readable(std::string_view path, const std::expected<T, Error>& record) {
  if (!record) log::Warn().Println("Unreadable Kubernetes object left out of", path, record.error());
  return record.has_value();
}

// Lists `path` and converts every item with `convert` (item -> expected<T>), in the API's order.
template <typename T, typename Convert>
std::expected<std::vector<T>, Error> ListAll(RestClient& rest, std::string_view path, const Query& query,
                                             Convert convert) {
  auto items = Items(rest, path, query);
  if (!items) return Fail(items.error());
  std::vector<T> out;
  for (const json& item : *items) {
    auto record = convert(item);
    if (Readable(path, record)) out.push_back(std::move(*record));
  }
  return out;
}

}  // namespace

std::expected<K8sClient, Error> K8sClient::New(RestConfig config) {
  auto rest = RestClient::New(std::move(config));
  if (!rest) return Fail(rest.error());
  return K8sClient(std::move(*rest));
}

std::expected<K8sClient, Error> NewClient(std::string_view userAgent, const InClusterOptions& options,
                                          const sync::Signal* cancel) {
  auto config = InClusterConfig(options);
  if (!config) return Fail(config.error());
  config->userAgent = userAgent;
  config->cancel = cancel;
  config->qps = 1000;
  config->burst = 1000;
  return K8sClient::New(std::move(*config));
}

std::pair<std::string, std::string> ReadEnvironment() {
  std::string podNamespace, podName;
  for (const std::string& entry : platform::EnvironmentEntries()) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view name = std::string_view(entry).substr(0, eq);
    std::string_view rest = std::string_view(entry).substr(eq + 1);
    // The value is the second "="-separated piece, not everything after the first "=".
    std::string value(rest.substr(0, rest.find('=')));
    if (name == "CORVANTIS_POD_NAMESPACE") podNamespace = value;
    if (name == "CORVANTIS_POD_NAME") podName = value;
  }
  return {podNamespace, podName};
}

std::expected<Pod, Error> K8sClient::GetMyPod(std::string_view podNamespace, std::string_view podName) const {
  // An empty namespace or name would turn the request into another one (a listing, or a path the server
  // does not know), so each is refused by its own name.
  if (podNamespace.empty()) return Fail("namespace may not be empty");
  if (podName.empty()) return Fail("resource name may not be empty");
  auto pod =
      clientset->GetJson(fmt::format("/api/v1/namespaces/{}/pods/{}", Escape(podNamespace), Escape(podName)));
  if (!pod) return Fail(pod.error());
  return v1PodToPod(*pod);
}

std::expected<Node, Error> K8sClient::GetNode(std::string_view nodeName) const {
  if (nodeName.empty()) return Fail("resource name may not be empty");
  auto node = clientset->GetJson(fmt::format("/api/v1/nodes/{}", Escape(nodeName)));
  if (!node) return Fail(node.error());
  return v1NodeToNode(*node);
}

std::expected<std::vector<Pod>, Error> K8sClient::ListNodePods(const Node& node) const {
  // Asked of the API server as it is now, not of its cache.
  Query q = {{"fieldSelector", fmt::format("status.phase!=Succeeded,spec.nodeName={}", node.Name)}};
  return ListAll<Pod>(*clientset, "/api/v1/pods", q, v1PodToPod);
}

std::expected<std::vector<Pod>, Error> K8sClient::ListUnscheduledPods() const {
  return ListAll<Pod>(*clientset, "/api/v1/pods", FromCacheWith("spec.nodeName="), v1PodToPod);
}

std::expected<std::vector<Deployment>, Error> K8sClient::ListDeployments() const {
  return ListAll<Deployment>(*clientset, "/apis/apps/v1/deployments", kFromCache, v1DeploymentToDeployment);
}

std::expected<std::vector<Daemonset>, Error> K8sClient::ListDaemonsets() const {
  return ListAll<Daemonset>(*clientset, "/apis/apps/v1/daemonsets", kFromCache, v1DaemonsetToDaemonset);
}

std::expected<std::vector<Replicaset>, Error> K8sClient::ListReplicasets() const {
  auto items = Items(*clientset, "/apis/apps/v1/replicasets", kFromCache);
  if (!items) return Fail(items.error());
  std::vector<Replicaset> out;
  for (const json& item : *items) {
    auto scaledUp = replicasetScaledUp(item);
    if (!Readable("/apis/apps/v1/replicasets", scaledUp) || !*scaledUp) continue;
    auto record = v1ToControlledObject(item);
    if (Readable("/apis/apps/v1/replicasets", record)) out.push_back(std::move(*record));
  }
  return out;
}

std::expected<std::vector<Statefulset>, Error> K8sClient::ListStatefulsets() const {
  return ListAll<Statefulset>(*clientset, "/apis/apps/v1/statefulsets", kFromCache, v1ToControlledObject);
}

std::expected<std::vector<ReplicationController>, Error> K8sClient::ListReplicationControllers() const {
  return ListAll<ReplicationController>(*clientset, "/api/v1/replicationcontrollers", kFromCache,
                                        v1ToControlledObject);
}

std::expected<std::vector<Job>, Error> K8sClient::ListJobs() const {
  return ListAll<Job>(*clientset, "/apis/batch/v1/jobs", FromCacheWith("status.successful=0"), v1JobToJob);
}

std::expected<std::vector<Cronjob>, Error> K8sClient::ListCronjobs() const {
  // batch/v1 is served since Kubernetes 1.21 and batch/v1beta1 no longer since 1.25; the older version
  // is asked only of a server that does not know the newer one.
  auto v1 = ListAll<Cronjob>(*clientset, "/apis/batch/v1/cronjobs", kFromCache, v1CronjobToCronjob);
  if (v1 || !v1.error().Is(ErrorKind::kNotFound)) return v1;
  return ListAll<Cronjob>(*clientset, "/apis/batch/v1beta1/cronjobs", kFromCache, v1CronjobToCronjob);
}

std::expected<std::vector<ComponentStatus>, Error> K8sClient::ListComponentStatuses() const {
  auto items = Items(*clientset, "/api/v1/componentstatuses", kFromCache);
  if (!items) return Fail(items.error());
  std::vector<ComponentStatus> out;
  for (const json& item : *items) {
    auto records = v1ComponentStatusToStatuses(item);
    if (Readable("/api/v1/componentstatuses", records))
      out.insert(out.end(), records->begin(), records->end());
  }
  return out;
}

std::expected<std::vector<Event>, Error> K8sClient::ListWarningEvents() const {
  auto items = Items(*clientset, "/api/v1/events", FromCacheWith("type=Warning"));
  if (!items) return Fail(items.error());
  auto now = std::chrono::system_clock::now();
  std::vector<Event> out;
  for (const json& item : *items) {
    auto record = v1EventToWarningEvent(item, now);
    if (Readable("/api/v1/events", record) && *record) out.push_back(std::move(**record));
  }
  return out;
}

std::expected<std::vector<Service>, Error> K8sClient::ListServices() const {
  auto services = Items(*clientset, "/api/v1/services", kFromCache);
  if (!services) return Fail(services.error());
  auto endpoints = Items(*clientset, "/api/v1/endpoints", kFromCache);
  if (!endpoints) return Fail(endpoints.error());
  std::vector<Service> out;
  for (const json& item : *services) {
    auto record = v1ServiceToService(item, *endpoints);
    if (Readable("/api/v1/services", record)) out.push_back(std::move(*record));
  }
  return out;
}

int K8sClient::GetApiStatus() const { return clientset->GetStatus("/healthz"); }

}  // namespace corvantis::k8s
