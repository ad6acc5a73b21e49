/*
 * Tests K8sClient against FakeApiServer, a local HTTPS server whose replies are set per path.
 * K8sClientTest sets KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT to that server and writes
 * a token and the test CA into a temporary service-account directory, so NewClient builds an
 * in-cluster client that talks to it. The tests check request targets and headers, and that API
 * errors pass through with their own message text. They also check filtering of listed objects,
 * per-item tolerance of unreadable objects, cron job version fallback, token rereading,
 * configuration errors and the client's rate limit. Tests that need a fresh server create their
 * own and point the port variable at it.
 */
#include "common/k8s/client.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "common/k8s/convert.h"
#include "k8s_test_util.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace corvantis::k8s {
namespace {

using nlohmann::json;
using testing::Fixture;
using testing::FixtureText;
using testing::J;
using testsupport::LogCapture;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TestHttpServer;
using testsupport::WriteFile;

// A reply defaults to 200 with a JSON content type, so a body alone is enough for a successful
// answer.
struct Reply {
  int status = 200;
  std::string body;
  std::string contentType = "application/json";
};

// An API server on 127.0.0.1 over HTTPS: answers each path with the reply set for it, and a real
// server's 404 status object for any other path.
class FakeApiServer {
 public:
  // The catch-all pattern sends every path to Serve, which decides between the pod list, a set
  // reply, the default reply and a 404.
  explicit FakeApiServer(TestHttpServer::Scheme scheme = TestHttpServer::Scheme::kHttps) : server_(scheme) {
    server_.Handle(".*", [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); });
  }

  void Set(const std::string& path, Reply reply) {
    std::lock_guard lock(mu_);
    replies_[path] = std::move(reply);
  }
  // The body is serialized once here; later changes to the json object do not reach the server.
  void Set(const std::string& path, const json& body) {
    Set(path, Reply{.status = 200, .body = body.dump()});
  }
  // Everything not set answers with this instead of 404.
  void SetDefault(Reply reply) {
    std::lock_guard lock(mu_);
    default_ = std::move(reply);
  }
  // /api/v1/pods answers with these pods, chosen by the request's field selector as the API server does.
  void SetPods(json pods) {
    std::lock_guard lock(mu_);
    pods_ = std::move(pods);
  }

  std::vector<std::string> Targets() const {
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) out.push_back(r.target);
    return out;
  }
  std::vector<testsupport::RecordedRequest> Requests() const { return server_.Requests(); }
  int Port() const { return server_.Port(); }
  std::string Url() const { return server_.Url(); }

 private:
  // Reads a comma-separated field selector of "field=value" or "field!=value" terms and keeps the
  // pod only if every term holds. Only status.phase and spec.nodeName are looked up; any other
  // field compares as empty. For "status.phase!=Succeeded,spec.nodeName=n1", a Running pod on n1
  // passes both terms. "spec.nodeName=" matches pods with no node name, because a missing field
  // reads as "".
  static bool Selects(const json& pod, const std::string& selector) {
    size_t start = 0;
    while (start <= selector.size()) {
      size_t end = selector.find(',', start);
      std::string term = selector.substr(start, end == std::string::npos ? std::string::npos : end - start);
      bool negate = term.find("!=") != std::string::npos;
      size_t op = term.find(negate ? "!=" : "=");
      std::string field = term.substr(0, op);
      std::string value = term.substr(op + (negate ? 2 : 1));
      std::string actual;
      if (field == "status.phase") actual = pod["status"].value("phase", "");
      if (field == "spec.nodeName") actual = pod["spec"].value("nodeName", "");
      // A term fails when the comparison's truth equals negate: an equal value fails a != term,
      // and an unequal value fails an = term.
      if ((actual == value) == negate) return false;
      if (end == std::string::npos) break;
      start = end + 1;
    }
    return true;
  }

  void Serve(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu_);
    // Once SetPods has been called, /api/v1/pods answers from that list filtered by the request's
    // field selector, and any other query parameter is ignored; set replies for this path are then
    // never used.
    if (req.path == "/api/v1/pods" && !pods_.is_null()) {
      json items = json::array();
      for (const json& pod : pods_) {
        if (Selects(pod, req.get_param_value("fieldSelector"))) items.push_back(pod);
      }
      res.set_content(json{{"kind", "PodList"}, {"items", items}}.dump(), "application/json");
      return;
    }
    auto it = replies_.find(req.path);
    // The default reply is copied under the requested path, so an unset path behaves from then on
    // as if it had been set.
    if (it == replies_.end() && default_) it = replies_.emplace(req.path, *default_).first;
    if (it == replies_.end()) {
      res.status = 404;
      // This matches a real API server's body, so the client's NotFound handling and the message
      // "the server could not find the requested resource" are exercised as in a cluster.
      res.set_content(R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)"
                      R"("message":"the server could not find the requested resource","reason":"NotFound",)"
                      R"("details":{},"code":404})",
                      "application/json");
      return;
    }
    res.status = it->second.status;
    res.set_content(it->second.body, it->second.contentType);
  }

  std::mutex mu_;
  std::map<std::string, Reply> replies_;  // guarded by mu_
  std::optional<Reply> default_;          // guarded by mu_
  json pods_;                             // guarded by mu_
  // Last, so that it is destroyed first: its handlers have all returned before the replies go away.
  TestHttpServer server_;
};

Node NodeNamed(const std::string& name) {
  Node node;
  node.Name = name;
  return node;
}

// The timestamp is written by datetime::Format, as event timestamps are, for a time the given
// number of seconds before now; the event test relies on it for ages on either side of half an
// hour.
std::string TimeAgo(std::chrono::seconds ago) {
  return datetime::Format(datetime::Time::FromUnix(datetime::Time::Now().UnixSeconds() - ago.count(), 0));
}

class K8sClientTest : public ::testing::Test {
 protected:
  // Members are built in declaration order (dir_, api_, host_, port_), so api_ has its port before
  // port_ reads it. The token has a trailing newline, yet requests carry "Bearer tok-1", so the
  // client trims it. The CA is the test server's own, so its certificate verifies.
  K8sClientTest()
      : host_("KUBERNETES_SERVICE_HOST", "127.0.0.1"),
        port_("KUBERNETES_SERVICE_PORT", std::to_string(api_.Port()).c_str()) {
    WriteFile(dir_.File("token"), "tok-1\n");
    WriteFile(dir_.File("ca.crt"), testsupport::ReadFile(TestHttpServer::CaFile()));
  }

  // Every test client uses this user agent, which OwnPodAndItsNode expects back in the User-Agent
  // header.
  K8sClient Client() {
    auto client =
        NewClient("Corvantis/1.2.3.45/agent-pod", InClusterOptions{.serviceAccountDir = dir_.str()});
    EXPECT_TRUE(client.has_value()) << client.error().text();
    return *client;
  }

  TempDir dir_;
  FakeApiServer api_;
  ScopedEnv host_;
  ScopedEnv port_;
};

TEST_F(K8sClientTest, OwnPodAndItsNode) {
  api_.Set("/api/v1/namespaces/argocd/pods/my-pod", Fixture("Pod.gitops-engine.crashloop.json"));
  api_.Set("/api/v1/nodes/minikube", Fixture("Node.k9s.minikube.json"));
  K8sClient client = Client();

  auto pod = client.GetMyPod("argocd", "my-pod");
  ASSERT_TRUE(pod.has_value()) << pod.error().text();
  // The pod must equal the fixture converted by v1PodToPod, and its NodeName drives the second
  // request, so exactly two requests are made in that order.
  EXPECT_EQ(J(*pod), J(*v1PodToPod(Fixture("Pod.gitops-engine.crashloop.json"))));
  auto node = client.GetNode(pod->NodeName);
  ASSERT_TRUE(node.has_value()) << node.error().text();
  EXPECT_EQ(node->Uid, "3a554aa2-fee7-435b-ae1b-e67bdaac069a");

  auto requests = api_.Requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "GET");
  EXPECT_EQ(requests[0].target, "/api/v1/namespaces/argocd/pods/my-pod");
  EXPECT_EQ(requests[1].target, "/api/v1/nodes/minikube");
  for (const auto& r : requests) {
    EXPECT_EQ(r.Header("Authorization"), "Bearer tok-1");
    EXPECT_EQ(r.Header("User-Agent"), "Corvantis/1.2.3.45/agent-pod");
    EXPECT_EQ(r.Header("Accept"), "application/json");
  }
}

TEST_F(K8sClientTest, MissingPodIsTheApiErrorUnchanged) {
  api_.Set("/api/v1/namespaces/ns/pods/gone",
           Reply{.status = 404,
                 .body = R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure",)"
                         R"("message":"pods \"gone\" not found","reason":"NotFound",)"
                         R"("details":{"name":"gone","kind":"pods"},"code":404})"});
  auto pod = Client().GetMyPod("ns", "gone");
  ASSERT_FALSE(pod.has_value());
  EXPECT_EQ(pod.error().text(), "pods \"gone\" not found");
  EXPECT_TRUE(pod.error().Is(ErrorKind::kNotFound));
}

// An answer is read up to its bound and no further: a body one byte beyond it fails the request.
TEST_F(K8sClientTest, AnswersBeyondTheirBoundAreRefused) {
  // One byte past kMaxAnswer is enough; the error names the request path and the bound.
  api_.Set("/api/v1/namespaces/ns/pods/big", Reply{.status = 200, .body = std::string(kMaxAnswer + 1, ' ')});
  auto pod = Client().GetMyPod("ns", "big");
  ASSERT_FALSE(pod.has_value());
  EXPECT_TRUE(pod.error().Is(ErrorKind::kTooLarge));
  EXPECT_TRUE(
      pod.error().text().ends_with("/api/v1/namespaces/ns/pods/big: the response body is larger than 64 MiB"))
      << pod.error().text();
}

struct ListingCase {
  const char* name;
  const char* path;
  json body;
  // Each case returns only an item count so that listings of different types share one table; the
  // target holds the exact path and query expected.
  std::function<std::expected<size_t, Error>(const K8sClient&)> list;
  const char* target;
  size_t want;
};

// Turns a listing into its length or passes its error on unchanged.
template <typename T>
std::expected<size_t, Error> Count(const std::expected<std::vector<T>, Error>& r) {
  if (!r) return std::unexpected(r.error());
  return r->size();
}

// The targets use percent-encoding: %21 is '!', %3D is '=' and %2C is ','. Node pods ask for
// non-Succeeded pods on the node and carry no resourceVersion, while every other listing adds
// resourceVersion=0. Unscheduled pods use the empty "spec.nodeName=" selector. A list body without
// "items" counts as zero, not as an error.
std::vector<ListingCase> ListingCases() {
  json cronjobs = Fixture("CronJobList.must-gather-metal.openshift-operator-lifecycle-manager.json");
  return {
      {"node pods", "/api/v1/pods", Fixture("PodList.k8s-openapi.v1-36.kube-system.json"),
       [](const K8sClient& c) { return Count(c.ListNodePods(NodeNamed("kind-control-plane"))); },
       "/api/v1/pods?fieldSelector=status.phase%21%3DSucceeded%2Cspec.nodeName%3Dkind-control-plane", 8},
      {"unscheduled pods", "/api/v1/pods", Fixture("PodList.sonobuoy.kube-system.json"),
       [](const K8sClient& c) { return Count(c.ListUnscheduledPods()); },
       "/api/v1/pods?fieldSelector=spec.nodeName%3D&resourceVersion=0", 14},
      {"deployments", "/apis/apps/v1/deployments",
       Fixture("DeploymentList.k8s-openapi.v1-36.kube-system.json"),
       [](const K8sClient& c) { return Count(c.ListDeployments()); },
       "/apis/apps/v1/deployments?resourceVersion=0", 1},
      {"daemon sets", "/apis/apps/v1/daemonsets", Fixture("DaemonSetList.must-gather-aws.openshift-dns.json"),
       [](const K8sClient& c) { return Count(c.ListDaemonsets()); },
       "/apis/apps/v1/daemonsets?resourceVersion=0", 2},
      {"replica sets", "/apis/apps/v1/replicasets",
       Fixture("ReplicaSetList.must-gather-aws.openshift-apiserver.json"),
       [](const K8sClient& c) { return Count(c.ListReplicasets()); },
       "/apis/apps/v1/replicasets?resourceVersion=0", 1},
      {"stateful sets", "/apis/apps/v1/statefulsets",
       Fixture("StatefulSetList.must-gather-aws.openshift-monitoring.json"),
       [](const K8sClient& c) { return Count(c.ListStatefulsets()); },
       "/apis/apps/v1/statefulsets?resourceVersion=0", 2},
      {"replication controllers", "/api/v1/replicationcontrollers",
       json::parse(
           R"({"kind":"ReplicationControllerList","items":[{"metadata":{"name":"rc","namespace":"n"}}]})"),
       [](const K8sClient& c) { return Count(c.ListReplicationControllers()); },
       "/api/v1/replicationcontrollers?resourceVersion=0", 1},
      {"jobs", "/apis/batch/v1/jobs",
       Fixture("JobList.must-gather-metal.openshift-operator-lifecycle-manager.json"),
       [](const K8sClient& c) { return Count(c.ListJobs()); },
       "/apis/batch/v1/jobs?fieldSelector=status.successful%3D0&resourceVersion=0", 2},
      {"cron jobs", "/apis/batch/v1/cronjobs", cronjobs,
       [](const K8sClient& c) { return Count(c.ListCronjobs()); },
       "/apis/batch/v1/cronjobs?resourceVersion=0", 1},
      {"component statuses", "/api/v1/componentstatuses", Fixture("ComponentStatusList.kubeclient.json"),
       [](const K8sClient& c) { return Count(c.ListComponentStatuses()); },
       "/api/v1/componentstatuses?resourceVersion=0", 1},
      {"warning events", "/api/v1/events", json::parse(R"({"kind":"EventList","items":[]})"),
       [](const K8sClient& c) { return Count(c.ListWarningEvents()); },
       "/api/v1/events?fieldSelector=type%3DWarning&resourceVersion=0", 0},
      {"an empty list without items", "/apis/apps/v1/deployments",
       json::parse(R"({"kind":"DeploymentList"})"),
       [](const K8sClient& c) { return Count(c.ListDeployments()); },
       "/apis/apps/v1/deployments?resourceVersion=0", 0},
  };
}

// Each case gets its own server and points the port variable at it, so Targets holds just that
// case's single request.
TEST_F(K8sClientTest, EachListingAsksWithItsSelectorAndResourceVersion) {
  for (const auto& c : ListingCases()) {
    FakeApiServer api;
    ScopedEnv port("KUBERNETES_SERVICE_PORT", std::to_string(api.Port()).c_str());
    api.Set(c.path, c.body);
    K8sClient client = Client();
    auto got = c.list(client);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.name;
    EXPECT_EQ(api.Targets(), std::vector<std::string>{c.target}) << c.name;
  }
}

TEST_F(K8sClientTest, ApiErrorsComeBackUnchangedWithNothingElse) {
  struct ErrorCase {
    Reply reply;
    std::string want;
  };
  const std::vector<ErrorCase> errors = {
      {Reply{
           .status = 403,
           .body =
               R"({"kind":"Status","apiVersion":"v1","status":"Failure","message":"forbidden: )"
               R"(User \"system:serviceaccount:x:y\" cannot list resource","reason":"Forbidden","code":403})"},
       "forbidden: User \"system:serviceaccount:x:y\" cannot list resource"},
      {Reply{.status = 500, .body = "boom\n", .contentType = "text/plain"},
       "the server answered 500 Internal Server Error: boom"},
      {Reply{.status = 200, .body = "<html>", .contentType = "text/html"}, ""},
      {Reply{.status = 200, .body = R"({"items":)" + std::string(70000, '[') + std::string(70000, ']') + "}"},
       ""},
  };
  // SetDefault gives every path the same failing reply, so each listing, ListServices and GetMyPod
  // meet it. A 403 Status yields its message. A 500 plain-text body yields the status line and the
  // body without its newline. HTML, or items nested seventy thousand levels deep, both yield the
  // "not JSON" text naming the path.
  for (const auto& e : errors) {
    FakeApiServer api;
    ScopedEnv port("KUBERNETES_SERVICE_PORT", std::to_string(api.Port()).c_str());
    api.SetDefault(e.reply);
    K8sClient client = Client();
    for (const auto& c : ListingCases()) {
      auto got = c.list(client);
      ASSERT_FALSE(got.has_value()) << c.name;
      std::string want =
          e.want.empty() ? fmt::format("the server's answer to {} is not JSON", c.path) : e.want;
      EXPECT_EQ(got.error().text(), want) << c.name;
    }
    auto services = client.ListServices();
    ASSERT_FALSE(services.has_value());
    auto pod = client.GetMyPod("a", "b");
    ASSERT_FALSE(pod.has_value());
    // GetMyPod's text is compared only when it is path-independent, since the "not JSON" text
    // would name the pod path rather than a listing's path.
    if (!e.want.empty()) {
      EXPECT_EQ(pod.error().text(), e.want);
    }
  }
}

TEST_F(K8sClientTest, NodePodsLeaveOutSucceededPodsButKeepFailedOnes) {
  const std::string node = "ip-10-0-187-218.ec2.internal";
  // The failed pod is moved onto the apiserver's node, so the selector must keep one Failed and
  // one Running pod there while leaving out pods with a Succeeded phase.
  json pods = Fixture("PodList.must-gather-aws.openshift-kube-apiserver.json")["items"];
  json failed = Fixture("PodList.k8s-openapi.v1-36.failed-job.json")["items"][0];
  failed["spec"]["nodeName"] = node;
  pods.push_back(failed);
  api_.SetPods(pods);

  auto got = Client().ListNodePods(NodeNamed(node));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  std::vector<std::string> names;
  for (const Pod& p : *got) names.push_back(p.Name + " " + p.Phase);
  EXPECT_EQ(names, (std::vector<std::string>{"kube-apiserver-ip-10-0-187-218.ec2.internal Running",
                                             "k8s-openapi-tests-create-job-5bhw4 Failed"}));

  // Every pod in the list has a node name, so the empty nodeName selector matches none.
  auto unscheduled = Client().ListUnscheduledPods();
  ASSERT_TRUE(unscheduled.has_value());
  EXPECT_TRUE(unscheduled->empty());
}

// One pod's odd field never costs the others: a request beyond the 64-bit range saturates, a pod that
// cannot be read at all is left out with a Warn line, and the rest of the list comes back.
TEST_F(K8sClientTest, NodePodsSurviveOnePodsUnreadableOrHugeField) {
  const std::string node = "n1";
  auto pod = [&](const std::string& name, const std::string& memory) {
    return json{{"metadata", {{"name", name}, {"namespace", "web"}, {"uid", "u-" + name}}},
                {"spec",
                 {{"nodeName", node},
                  {"containers",
                   json::array({{{"name", "c"}, {"resources", {{"requests", {{"memory", memory}}}}}}})}}},
                {"status", {{"phase", "Running"}}}};
  };
  json unreadable = pod("bad", "1Mi");
  unreadable["metadata"]["labels"] = 5;
  // Memory comes back in KiB: 64Mi is 67108864 bytes, which is 65536, and 1Gi is 1048576. "1e39"
  // saturates at 9007199254740991, and the pod whose labels are the number 5 is left out with one
  // warning, while a, huge and b keep their order.
  api_.SetPods(json::array({pod("a", "64Mi"), pod("huge", "1e39"), unreadable, pod("b", "1Gi")}));

  LogCapture logs;
  auto got = Client().ListNodePods(NodeNamed(node));
  ASSERT_TRUE(got.has_value()) << got.error().text();
  std::vector<std::string> memory;
  for (const Pod& p : *got) memory.push_back(p.Name + " " + J(p.Memory));
  EXPECT_EQ(memory,
            (std::vector<std::string>{R"(a {"r":65536,"l":0})", R"(huge {"r":9007199254740991,"l":0})",
                                      R"(b {"r":1048576,"l":0})"}));
  EXPECT_EQ(
      logs.Messages("WARNING"),
      std::vector<std::string>{
          R"(Unreadable Kubernetes object left out of /api/v1/pods cannot read pod: "metadata.labels" is not an object)"});
}

TEST_F(K8sClientTest, EmptyNamespaceOrNameIsRefusedByItsOwnName) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {"", "my-pod", "namespace may not be empty"},
      {"ns", "", "resource name may not be empty"},
      {"", "", "namespace may not be empty"},
  };
  K8sClient client = Client();
  // The namespace is checked before the name, so both empty reports the namespace; the check
  // happens before any request, and the server sees nothing.
  for (const auto& [ns, name, want] : cases) {
    auto got = client.GetMyPod(ns, name);
    ASSERT_FALSE(got.has_value()) << ns << "/" << name;
    EXPECT_EQ(got.error().text(), want);
  }
  EXPECT_TRUE(api_.Requests().empty());
}

TEST_F(K8sClientTest, WarningEventsOfTheLastHalfHourWithoutNoise) {
  using namespace std::chrono_literals;
  auto event = [](const std::string& uid, const std::string& reason, std::chrono::seconds ago) {
    return json{{"metadata", {{"uid", uid}, {"namespace", "web"}}},
                {"involvedObject", {{"kind", "Pod"}, {"name", "web-1"}, {"namespace", "web"}, {"uid", "p1"}}},
                {"reason", reason},
                {"message", reason + " happened"},
                {"type", "Warning"},
                {"count", 2},
                {"firstTimestamp", TimeAgo(ago + 60s)},
                {"lastTimestamp", TimeAgo(ago)}};
  };
  // Older than the clock's range: the age saturates instead of wrapping into "just now".
  json long_ago = event("e8", "Failed", 0s);
  long_ago["lastTimestamp"] = "1700-01-01T00:00:00Z";
  json unreadable = event("e9", "Failed", 0s);
  unreadable["count"] = "two";
  // Only e1 (29 minutes ago) and e7 remain. e2 is 31 minutes old. e3 to e6 are recent, but their
  // reasons are filtered as noise. long_ago's age saturates instead of wrapping into a recent
  // time. e9's count "two" is not an integer, so it is left out with a warning.
  api_.Set("/api/v1/events",
           json{{"kind", "EventList"},
                {"items",
                 json::array({event("e1", "FailedMount", 29min), event("e2", "FailedScheduling", 31min),
                              event("e3", "BackOff", 0s), event("e4", "Unhealthy", 1min),
                              event("e5", "FailedCreatePodSandBox", 2min), event("e6", "FailedSync", 3min),
                              event("e7", "Failed", 0s), long_ago, unreadable})}});
  LogCapture logs;
  auto got = Client().ListWarningEvents();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  std::vector<std::string> uids;
  for (const Event& e : *got) uids.push_back(e.Uid);
  EXPECT_EQ(uids, (std::vector<std::string>{"e1", "e7"}));
  EXPECT_EQ(
      logs.Messages("WARNING"),
      std::vector<std::string>{
          R"(Unreadable Kubernetes object left out of /api/v1/events cannot read event: "count" is not an integer)"});
  ASSERT_FALSE(got->empty());
  // First and Last come from times computed against now, so they are formatted back from the
  // parsed event instead of being written literally.
  EXPECT_EQ(J(got->front()),
            R"({"u":"e1","n":"web-1","ns":"web","m":"FailedMount happened","r":"FailedMount","f":")" +
                datetime::Format(got->front().First) + R"(","l":")" + datetime::Format(got->front().Last) +
                R"(","c":2,"i":{"k":"Pod","n":"web-1","u":"p1"}})");
}

TEST_F(K8sClientTest, ComponentStatusesUnknownFalseTrue) {
  // The Unknown component is dropped. False and True become h false and h true with the
  // condition's message, and input order is kept.
  api_.Set("/api/v1/componentstatuses", json::parse(R"({"kind":"ComponentStatusList","items":[
      {"metadata":{"name":"scheduler"},"conditions":[{"type":"Healthy","status":"Unknown","error":"refused"}]},
      {"metadata":{"name":"controller-manager"},"conditions":[{"type":"Healthy","status":"False","message":"dial failed"}]},
      {"metadata":{"name":"etcd-0"},"conditions":[{"type":"Healthy","status":"True","message":"{\"health\":\"true\"}"}]}]})"));
  auto got = Client().ListComponentStatuses();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  std::vector<std::string> records;
  for (const auto& r : *got) records.push_back(J(r));
  EXPECT_EQ(records, (std::vector<std::string>{R"({"n":"controller-manager","h":false,"m":"dial failed"})",
                                               R"({"n":"etcd-0","h":true,"m":"{\"health\":\"true\"}"})"}));
}

TEST_F(K8sClientTest, ServicesWithReadyAndNotReadyAddresses) {
  api_.Set("/api/v1/services", Fixture("ServiceList.must-gather-aws.openshift-ingress.json"));
  api_.Set("/api/v1/endpoints", json::parse(R"({"kind":"EndpointsList","items":[
      {"metadata":{"name":"router-default","namespace":"openshift-ingress"},"subsets":[
        {"addresses":[{"ip":"10.0.1.1"},{"ip":"10.0.1.2"}],"notReadyAddresses":[{"ip":"10.0.1.3"}],
         "ports":[{"name":"http","port":80,"protocol":"TCP"}]}]},
      {"metadata":{"name":"router-internal-default","namespace":"openshift-ingress"}}]})"));
  auto got = Client().ListServices();
  ASSERT_TRUE(got.has_value()) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ(J((*got)[0].Endpoints), R"([{"n":"http","pr":"TCP","ip":"10.0.1.1","po":80,"r":true},)"
                                    R"({"n":"http","pr":"TCP","ip":"10.0.1.2","po":80,"r":true}])");
  EXPECT_EQ((*got)[0].Selector,
            "ingresscontroller.operator.openshift.io/deployment-ingresscontroller=default");
  EXPECT_EQ((*got)[0].Type, "LoadBalancer");
  EXPECT_EQ((*got)[0].ClusterIP, "172.30.205.156");
  EXPECT_TRUE((*got)[1].Endpoints.empty());
  EXPECT_EQ(api_.Targets(), (std::vector<std::string>{"/api/v1/services?resourceVersion=0",
                                                      "/api/v1/endpoints?resourceVersion=0"}));

  // Endpoints that cannot be listed fail the whole listing.
  api_.Set("/api/v1/endpoints",
           Reply{.status = 403, .body = R"({"kind":"Status","message":"no endpoints for you"})"});
  auto failed = Client().ListServices();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "no endpoints for you");
}

TEST_F(K8sClientTest, CronjobsFallBackToV1beta1OnlyWhenV1IsUnknown) {
  json v1beta1 = {{"kind", "CronJobList"}, {"items", json::array({Fixture("CronJob.k9s.v1beta1.json")})}};
  const std::string v1Target = "/apis/batch/v1/cronjobs?resourceVersion=0";
  const std::string betaTarget = "/apis/batch/v1beta1/cronjobs?resourceVersion=0";
  struct Case {
    const char* name;
    std::optional<Reply> v1;  // absent: the server does not know batch/v1
    std::optional<Reply> beta;
    std::vector<std::string> wantTargets;
    std::string want;  // the names listed, or the error
  };
  const std::vector<Case> cases = {
      {"v1 served",
       Reply{.body =
                 Fixture("CronJobList.must-gather-metal.openshift-operator-lifecycle-manager.json").dump()},
       Reply{.body = v1beta1.dump()},
       {v1Target},
       "collect-profiles"},
      {"only v1beta1 served", std::nullopt, Reply{.body = v1beta1.dump()}, {v1Target, betaTarget}, "hello"},
      {"v1 forbidden",
       Reply{.status = 403, .body = R"({"kind":"Status","message":"cronjobs is forbidden"})"},
       Reply{.body = v1beta1.dump()},
       {v1Target},
       "error: cronjobs is forbidden"},
      {"neither served",
       std::nullopt,
       std::nullopt,
       {v1Target, betaTarget},
       "error: the server could not find the requested resource"},
  };
  for (const auto& c : cases) {
    FakeApiServer api;
    ScopedEnv port("KUBERNETES_SERVICE_PORT", std::to_string(api.Port()).c_str());
    // Only a 404 on batch/v1 leads to a v1beta1 request; a 403 is returned as it is, and when
    // v1beta1 is also unknown, its 404 message becomes the error.
    if (c.v1) api.Set("/apis/batch/v1/cronjobs", *c.v1);
    if (c.beta) api.Set("/apis/batch/v1beta1/cronjobs", *c.beta);
    auto got = Client().ListCronjobs();
    std::string names;
    if (got) {
      for (const auto& cj : *got) names += cj.Name;
    } else {
      names = "error: " + got.error().text();
    }
    EXPECT_EQ(names, c.want) << c.name;
    EXPECT_EQ(api.Targets(), c.wantTargets) << c.name;
  }
}

TEST_F(K8sClientTest, ApiStatus) {
  api_.Set("/healthz",
           Reply{.status = 200, .body = FixtureText("healthz.ok.body.txt"), .contentType = "text/plain"});
  EXPECT_EQ(Client().GetApiStatus(), 200);
  api_.Set("/healthz", Reply{.status = 500,
                             .body = "[-]etcd failed: reason withheld\nhealthz check failed\n",
                             .contentType = "text/plain"});
  EXPECT_EQ(Client().GetApiStatus(), 500);
  EXPECT_EQ(api_.Targets(), (std::vector<std::string>{"/healthz", "/healthz"}));
  EXPECT_EQ(api_.Requests()[0].Header("Authorization"), "Bearer tok-1");

  // The server is destroyed at the end of the block, so the port no longer answers and
  // GetApiStatus reports 0 for no connection.
  int closedPort;
  {
    FakeApiServer gone;
    closedPort = gone.Port();
  }
  RestConfig config;
  config.host = fmt::format("https://127.0.0.1:{}", closedPort);
  config.tokenFile = dir_.File("token");
  config.caFile = dir_.File("ca.crt");
  config.timeout = std::chrono::milliseconds(5000);
  auto client = K8sClient::New(config);
  ASSERT_TRUE(client.has_value());
  EXPECT_EQ(client->GetApiStatus(), 0);
}

TEST_F(K8sClientTest, ServerNotSignedByTheClusterCaIsRefused) {
  TempDir other;
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " +
      other.File("key.pem") + " -out " + other.File("ca.crt") + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  WriteFile(dir_.File("ca.crt"), testsupport::ReadFile(other.File("ca.crt")));
  api_.Set("/api/v1/nodes/n1", Fixture("Node.k9s.minikube.json"));
  api_.Set("/healthz", Reply{.status = 200, .body = "ok"});

  K8sClient client = Client();
  auto node = client.GetNode("n1");
  ASSERT_FALSE(node.has_value());
  EXPECT_FALSE(node.error().text().empty());
  EXPECT_EQ(client.GetApiStatus(), 0);
  // Verification fails during the handshake, so neither call reaches a handler and nothing is
  // recorded.
  EXPECT_TRUE(api_.Requests().empty());
}

TEST_F(K8sClientTest, TokenIsReadAgainWhenItChanges) {
  api_.Set("/healthz", Reply{.status = 200, .body = "ok"});
  K8sClient client = Client();
  EXPECT_EQ(client.GetApiStatus(), 200);
  // The rewritten token is used on the next call with no new client, so the file is read again
  // rather than cached once.
  WriteFile(dir_.File("token"), "tok-2");
  EXPECT_EQ(client.GetApiStatus(), 200);
  // A token file missing for a moment (while it is rotated) leaves the last token in use.
  ASSERT_TRUE(std::filesystem::remove(dir_.File("token")));
  EXPECT_EQ(client.GetApiStatus(), 200);
  std::vector<std::string> tokens;
  for (const auto& r : api_.Requests()) tokens.push_back(r.Header("Authorization"));
  EXPECT_EQ(tokens, (std::vector<std::string>{"Bearer tok-1", "Bearer tok-2", "Bearer tok-2"}));
}

TEST_F(K8sClientTest, NewClientNeedsTheInClusterConfiguration) {
  struct Case {
    const char* name;
    const char* host;
    const char* port;
    const char* removeFile;
    std::string want;
  };
  const std::string dir = dir_.str();
  const std::vector<Case> cases = {
      {"no host", nullptr, "443", nullptr,
       "not running in a Kubernetes cluster: KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT are not "
       "set"},
      {"no port", "127.0.0.1", nullptr, nullptr,
       "not running in a Kubernetes cluster: KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT are not "
       "set"},
      {"empty host", "", "443", nullptr,
       "not running in a Kubernetes cluster: KUBERNETES_SERVICE_HOST and KUBERNETES_SERVICE_PORT are not "
       "set"},
      {"no token", "127.0.0.1", "443", "token", "open " + dir + "/token: no such file or directory"},
      {"no CA", "127.0.0.1", "443", "ca.crt", "open " + dir + "/ca.crt: no such file or directory"},
  };
  for (const auto& c : cases) {
    TempDir sa;
    WriteFile(sa.File("token"), "t");
    WriteFile(sa.File("ca.crt"), "pem");
    if (c.removeFile) {
      ASSERT_TRUE(std::filesystem::remove(sa.File(c.removeFile)));
    }
    ScopedEnv host("KUBERNETES_SERVICE_HOST", c.host);
    ScopedEnv port("KUBERNETES_SERVICE_PORT", c.port);
    auto client = NewClient("ua", InClusterOptions{.serviceAccountDir = sa.str()});
    ASSERT_FALSE(client.has_value()) << c.name;
    std::string want = c.want;
    // The expected texts were written with the fixture's directory, and each case has its own, so
    // the path is swapped in before comparing.
    if (auto at = want.find(dir); at != std::string::npos) want.replace(at, dir.size(), sa.str());
    EXPECT_EQ(client.error().text(), want) << c.name;
  }
}

TEST_F(K8sClientTest, IPv6ServiceHostIsBracketed) {
  ScopedEnv host("KUBERNETES_SERVICE_HOST", "fd00::1");
  ScopedEnv port("KUBERNETES_SERVICE_PORT", "6443");
  auto config = InClusterConfig(InClusterOptions{.serviceAccountDir = dir_.str()});
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->host, "https://[fd00::1]:6443");
  EXPECT_EQ(config->tokenFile, dir_.File("token"));
  EXPECT_EQ(config->caFile, dir_.File("ca.crt"));
}

TEST(K8sReadEnvironmentTest, PodNamespaceAndName) {
  struct Case {
    const char* ns;
    const char* name;
    std::pair<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"monitoring", "agent-7f9c", {"monitoring", "agent-7f9c"}},
      {nullptr, "agent", {"", "agent"}},
      {"monitoring", nullptr, {"monitoring", ""}},
      {nullptr, nullptr, {"", ""}},
      {"x", "a=b", {"x", "a"}},
      {"=y", "", {"", ""}},
  };
  // A value is read only up to its first '=': "a=b" gives "a" and "=y" gives "". The lower-case
  // variable is a different name and never counts as the pod name.
  for (const auto& c : cases) {
    ScopedEnv ns("CORVANTIS_POD_NAMESPACE", c.ns);
    ScopedEnv name("CORVANTIS_POD_NAME", c.name);
    ScopedEnv lower("corvantis_pod_name", "lower-case-is-another-variable");
    EXPECT_EQ(ReadEnvironment(), c.want) << (c.ns ? c.ns : "(unset)") << " " << (c.name ? c.name : "(unset)");
  }
}

// 2 500 calls from 4 tasks through one client; plain HTTP keeps each call far below a millisecond, so
// the time taken is the rate limit's.
std::chrono::milliseconds TimeOf2500Calls(const RestConfig& config) {
  // Each call must answer 200, so the time measured covers only successful calls.
  auto client = K8sClient::New(config);
  EXPECT_TRUE(client.has_value());
  constexpr int kThreads = 4;
  constexpr int kCallsEach = 625;
  std::atomic<int> ok{0};
  auto start = std::chrono::steady_clock::now();
  {
    // The jthreads join when this block ends, so the clock stops only after all four threads are
    // done.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < kCallsEach; ++i) {
          if (client->GetApiStatus() == 200) ok++;
        }
      });
    }
  }
  EXPECT_EQ(ok.load(), kThreads * kCallsEach);
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(K8sRateLimitTest, OneBucketForEveryCallOfOneClient) {
  TempDir dir;
  WriteFile(dir.File("token"), "t");
  FakeApiServer api(TestHttpServer::Scheme::kHttp);
  api.Set("/healthz", Reply{.status = 200, .body = "ok"});
  RestConfig config;
  config.host = api.Url();
  config.tokenFile = dir.File("token");
  // Both rate-limit fields are 1000 by default, and the expected timing below depends on these two
  // values.
  ASSERT_EQ(config.qps, 1000);
  ASSERT_EQ(config.burst, 1000);

  // A burst of 1 000, then 1 000 per second: the last 1 500 calls need 1.5 s.
  auto limited = TimeOf2500Calls(config);
  // The first 1 000 calls pass at once, and the other 1 500 at 1 000 per second take 1.5 s; 1 400
  // ms leaves room for timer slack.
  EXPECT_GE(limited, std::chrono::milliseconds(1400));
  config.qps = 1e9;
  config.burst = 1000000;
  // The unlimited run is only printed for comparison; nothing is asserted about its time.
  auto unlimited = TimeOf2500Calls(config);
  std::cout << "2500 calls: " << limited.count() << " ms at 1000/s with a burst of 1000, "
            << unlimited.count() << " ms without a limit\n";
}

}  // namespace
}  // namespace corvantis::k8s
