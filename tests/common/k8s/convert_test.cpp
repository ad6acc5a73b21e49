/*
 * Checks the conversion of raw Kubernetes API objects, parsed with nlohmann JSON, into compact
 * records for pods, nodes, controller references, workloads, warning events, component statuses
 * and services. Most tests feed either a named fixture or a small hand-built object, then compare
 * the JSON text of the result against an expected string. Results are often reparsed as
 * ordered_json, so key order is part of the expectation. Converters return a value with has_value,
 * value_or and error().text(), so a test checks success before reading the record. Time filters
 * take "now" as an argument, built with At, so every window check gives the same result on every
 * run.
 */
#include "common/k8s/convert.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "k8s_test_util.h"
#include "support/log_capture.h"

namespace corvantis::k8s {
namespace {

using nlohmann::json;
using ojson = nlohmann::ordered_json;
using testing::Fixture;
using testing::J;
using testsupport::LogCapture;

// Records a test failure carrying the converter's message when the object is refused. It then
// returns a default Pod, so the caller's comparison fails on content instead of reading an empty
// result.
Pod ToPod(const json& j) {
  auto p = v1PodToPod(j);
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().text());
  return p.value_or(Pod());
}

// Follows the same pattern for nodes. EXPECT rather than ASSERT lets the caller keep running and
// report its own mismatch.
Node ToNode(const json& j) {
  auto n = v1NodeToNode(j);
  EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().text());
  return n.value_or(Node());
}

// Builds the "now" passed to the event filter from RFC 3339 text. Unparsable text fails the test
// and falls back to a default Time.
std::chrono::system_clock::time_point At(const std::string& text) {
  auto t = datetime::Parse(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Time()).ToTimePoint();
}

// ---- pods ----

TEST(K8sPodTest, CrashLoopingPodWaitsSinceItsLastTermination) {
  // The waiting container's time is 09:20:25, the end of its last termination, not the pod start
  // at 09:19:36. The terminated lastState is reported beside it. With no resources the sums are
  // zero.
  EXPECT_EQ(
      J(ToPod(Fixture("Pod.gitops-engine.crashloop.json"))),
      R"({"u":"63674389-f613-11e8-a057-fe5f49266390","n":"my-pod","ns":"argocd","nn":"minikube",)"
      R"("p":"Running","c":{"r":0,"l":0},"m":{"r":0,"l":0},"s":"2018-12-02T09:19:36Z","co":[)"
      R"({"id":"c3aa0064b95a26045999b99c268e715a1c64201e816f1279ac06638778547bb8","n":"main","r":3,)"
      R"("im":"alpine:latest","s":{"s":"2018-12-02T09:20:25Z","v":"Waiting","r":"CrashLoopBackOff"},)"
      R"("ls":{"s":"2018-12-02T09:20:25Z","v":"Terminated","r":"Error"}}],"l":{},"con":null,"q":"BestEffort"})");
}

TEST(K8sPodTest, NeverStartedContainerWaitsSinceThePodStarted) {
  // With no lastState, the waiting time falls back to the pod's start, 16:06:56, and "ls" is null.
  // The owning ReplicaSet is reported as "con".
  EXPECT_EQ(
      J(ToPod(Fixture("Pod.gitops-engine.imagepullbackoff.json"))),
      R"({"u":"ab1a9982-56f3-11e9-8721-025000000001","n":"guestbook-ui-errimagepullbackoff-66cfffb669-45w2j",)"
      R"("ns":"default","nn":"docker-for-desktop","p":"Pending","c":{"r":0,"l":0},"m":{"r":0,"l":0},)"
      R"("s":"2019-04-04T16:06:56Z","co":[{"n":"errimagepullbackoff","r":0,)"
      R"("im":"gcr.io/heptio-images/ks-guestbook-demo:0.3",)"
      R"("s":{"s":"2019-04-04T16:06:56Z","v":"Waiting","r":"ImagePullBackOff"},"ls":null}],)"
      R"("l":{"app":"guestbook-ui"},"con":{"k":"ReplicaSet","n":"guestbook-ui-errimagepullbackoff-66cfffb669",)"
      R"("u":"ab0e507e-56f3-11e9-8721-025000000001"},"q":"BestEffort"})");
}

TEST(K8sPodTest, InitContainersDoNotCountAndContainerdIdsStayWhole) {
  EXPECT_EQ(
      J(ToPod(Fixture("Pod.k9s.sidecar-init.json"))),
      R"({"u":"35079257-0ffb-4b09-b2c1-3c0d416f2523","n":"sleep","ns":"default","nn":"kind-control-plane",)"
      R"("p":"Running","c":{"r":30,"l":230},"m":{"r":10240,"l":40960},"s":"2024-08-24T01:54:32Z","co":[)"
      R"({"id":"containerd://a1848056a183e40afe3189fc4920bd565930180ebdf2f9e2daf778ea8105f93e","n":"sleep",)"
      R"("r":0,"im":"docker.io/istio/base:latest","s":{"s":"2024-08-24T01:54:38Z","v":"Running"},"ls":null}],)"
      R"("l":{},"con":null,"q":"Burstable"})");
}

TEST(K8sPodTest, SumsOfRecordedPods) {
  struct Case {
    const char* file;
    const char* pod;
    const char* cpu;
    const char* memory;
    const char* controller;
  };
  const std::vector<Case> cases = {
      // 265m + 5m + 5m + 5m + 10m; 1Gi + 4 x 50Mi in KiB; a static pod owned by its node
      {"PodList.must-gather-aws.openshift-kube-apiserver.json", "kube-apiserver-ip-10-0-187-218.ec2.internal",
       R"({"r":290,"l":0})", R"({"r":1253376,"l":0})", R"("Node")"},
      // 200M is decimal: 200 000 000 / 1024 = 195 312.5, truncated; owned by a config map without the
      // controller flag, so no controller
      {"PodList.must-gather-aws.openshift-kube-apiserver.json", "installer-4-ip-10-0-187-218.ec2.internal",
       R"({"r":150,"l":150})", R"({"r":195312,"l":195312})", "null"},
      {"PodList.k8s-openapi.v1-36.failed-job.json", "k8s-openapi-tests-create-job-5bhw4", R"({"r":0,"l":0})",
       R"({"r":0,"l":0})", R"("Job")"},
  };
  for (const auto& c : cases) {
    bool found = false;
    // Fixture lists are searched by metadata.name. The found flag keeps a renamed pod from passing
    // without any checks.
    json items = Fixture(c.file)["items"];
    for (const json& item : items) {
      if (item["metadata"]["name"] != c.pod) continue;
      found = true;
      // Reparsing as ordered_json keeps the converter's key order when dump() is compared for
      // sub-objects.
      ojson pod = ojson::parse(J(ToPod(item)));
      EXPECT_EQ(pod["c"].dump(), c.cpu) << c.pod;
      EXPECT_EQ(pod["m"].dump(), c.memory) << c.pod;
      // A null "con" is compared as the literal text null. Otherwise only the controller kind is
      // checked, as a quoted JSON string.
      EXPECT_EQ(pod["con"].is_null() ? "null" : pod["con"]["k"].dump(), c.controller) << c.pod;
    }
    EXPECT_TRUE(found) << c.pod;
  }
}

// Every item of each list must convert. The test also checks that pod-template-hash never survives
// in labels. It checks that "co" has one entry per status.containerStatuses entry, and zero
// entries when the status has none.
TEST(K8sPodTest, EveryRecordedPodConverts) {
  for (const char* file :
       {"PodList.k8s-openapi.v1-36.kube-system.json", "PodList.k8s-openapi.v1-36.failed-job.json",
        "PodList.must-gather-aws.openshift-kube-apiserver.json", "PodList.sonobuoy.kube-system.json"}) {
    json list = Fixture(file);
    ASSERT_FALSE(list["items"].empty()) << file;
    for (const json& item : list["items"]) {
      auto pod = v1PodToPod(item);
      ASSERT_TRUE(pod.has_value()) << file << ": " << pod.error().text();
      EXPECT_EQ(pod->Name, item["metadata"]["name"]);
      EXPECT_FALSE(pod->Labels.contains("pod-template-hash")) << pod->Name;
      EXPECT_EQ(pod->Containers.size(), item["status"].value("containerStatuses", json::array()).size());
    }
  }
}

// A small pod to vary one thing at a time.
json BasePod() {
  // Has one spec container without resources and no containerStatuses. By default the sums are
  // zero and "co" is empty. Each test overwrites one field of this object.
  return json::parse(R"({
    "metadata": {"name": "p", "namespace": "ns", "uid": "u1"},
    "spec": {"containers": [{"name": "a"}]},
    "status": {"phase": "Running", "qosClass": "Burstable", "startTime": "2021-06-01T10:00:00Z"}
  })");
}

// CPU sums are in millicores and memory sums in KiB. "r" totals requests and "l" totals limits
// across spec.containers.
TEST(K8sPodTest, ResourceSums) {
  struct Case {
    const char* name;
    const char* containers;
    const char* cpu;
    const char* memory;
  };
  // Example: 250m + 500m = 750. 64Mi is 67 108 864 bytes and 100M is 100 000 000 bytes; together
  // that is 167 108 864 / 1024 = 163 192.25, truncated to 163192. Three 100u limits make 0.3
  // millicores, rounded up once to 1; rounding each limit separately would give 3.
  const std::vector<Case> cases = {
      {"requests only",
       R"([{"resources":{"requests":{"cpu":"250m"}}},{"resources":{"requests":{"cpu":"500m"}}}])",
       R"({"r":750,"l":0})", R"({"r":0,"l":0})"},
      {"binary and decimal memory",
       R"([{"resources":{"requests":{"memory":"64Mi"}}},{"resources":{"requests":{"memory":"100M"}}}])",
       R"({"r":0,"l":0})", R"({"r":163192,"l":0})"},
      {"fractions add up before rounding",
       R"([{"resources":{"limits":{"cpu":"100u"}}},{"resources":{"limits":{"cpu":"100u"}}},)"
       R"({"resources":{"limits":{"cpu":"100u"}}}])",
       R"({"r":0,"l":1})", R"({"r":0,"l":0})"},
      {"bytes rounded up before KiB are truncated",
       R"([{"resources":{"limits":{"memory":"1023.5"}}},{"resources":{"limits":{"memory":"0.25"}}}])",
       R"({"r":0,"l":0})", R"({"r":0,"l":1})"},
      {"hand-written numbers", R"([{"resources":{"requests":{"cpu":0.5,"memory":2048}}}])",
       R"({"r":500,"l":0})", R"({"r":2,"l":0})"},
      {"no containers", R"([])", R"({"r":0,"l":0})", R"({"r":0,"l":0})"},
      // Beyond the 64-bit range the sums give the range's end, as the cluster caps such values.
      {"a huge request saturates",
       R"([{"resources":{"requests":{"cpu":"1e39","memory":"1e39"}}},)"
       R"({"resources":{"requests":{"cpu":"1","memory":"1Ki"}}}])",
       R"({"r":9223372036854775807,"l":0})", R"({"r":9007199254740991,"l":0})"},
      {"many digits are rounded, not refused",
       R"([{"resources":{"limits":{"cpu":"0.1234567890123456789012345678901234567890123"}}}])",
       R"({"r":0,"l":124})", R"({"r":0,"l":0})"},
  };
  // 1023.5 + 0.25 = 1023.75 bytes round up to 1024, which is 1 KiB. For 1e39, CPU stops at the
  // int64 maximum 9223372036854775807. Memory bytes stop there too, and 9223372036854775807 / 1024
  // truncates to 9007199254740991; the added 1 core and 1Ki change neither sum. 0.1234… cores is
  // 123.45… millicores, rounded up to 124. Plain JSON numbers give 0.5 → 500 and 2048 bytes → 2.
  for (const auto& c : cases) {
    json pod = BasePod();
    // Replaces spec.containers wholesale. The containers have no names, and conversion still
    // succeeds.
    pod["spec"]["containers"] = json::parse(c.containers);
    ojson out = ojson::parse(J(ToPod(pod)));
    EXPECT_EQ(out["c"].dump(), c.cpu) << c.name;
    EXPECT_EQ(out["m"].dump(), c.memory) << c.name;
  }
}

TEST(K8sPodTest, ContainerIds) {
  struct Case {
    const char* id;
    const char* want;  // nullptr: "id" omitted
  };
  const std::vector<Case> cases = {
      {"docker://abc", "abc"},
      {"containerd://abc", "containerd://abc"},
      {"cri-o://abc", "cri-o://abc"},
      {"", nullptr},
      {"docker://", nullptr},
      {"docker:/abc", "docker:/abc"},
      {"xdocker://abc", "xdocker://abc"},
  };
  for (const auto& c : cases) {
    json pod = BasePod();
    pod["status"]["containerStatuses"] = json::array({{{"name", "a"}, {"containerID", c.id}}});
    ojson out = ojson::parse(J(ToPod(pod)));
    // co[0] exists because the status list has one entry, even when that entry has no state.
    ojson container = out["co"][0];
    if (c.want) {
      EXPECT_EQ(container["id"], c.want) << c.id;
    } else {
      EXPECT_FALSE(container.contains("id")) << c.id;
    }
  }
}

// A state's "s" is when that state began. Running uses startedAt, and terminated also uses
// startedAt rather than finishedAt. Waiting uses the last termination's finishedAt, else the pod's
// startTime, else 0001-01-01T00:00:00Z. Times are normalized to UTC with trailing fractional zeros
// dropped, so 12:00:05.250+02:00 becomes 10:00:05.25Z.
TEST(K8sPodTest, ContainerStates) {
  struct Case {
    const char* name;
    const char* startTime;  // nullptr: the pod has none
    const char* state;
    const char* lastState;
    const char* wantState;
    const char* wantLast;
  };
  const std::vector<Case> cases = {
      {"running", "2021-06-01T10:00:00Z", R"({"running":{"startedAt":"2021-06-01T10:00:05Z"}})", R"({})",
       R"({"s":"2021-06-01T10:00:05Z","v":"Running"})", "null"},
      {"terminated reports when its run started", "2021-06-01T10:00:00Z",
       R"({"terminated":{"startedAt":"2021-06-01T10:01:00Z","finishedAt":"2021-06-01T10:05:00Z","reason":"Completed"}})",
       R"({})", R"({"s":"2021-06-01T10:01:00Z","v":"Terminated","r":"Completed"})", "null"},
      {"waiting after a termination: since it finished", "2021-06-01T10:00:00Z",
       R"({"waiting":{"reason":"CrashLoopBackOff"}})",
       R"({"terminated":{"startedAt":"2021-06-01T10:01:00Z","finishedAt":"2021-06-01T10:05:00Z","reason":"Error"}})",
       R"({"s":"2021-06-01T10:05:00Z","v":"Waiting","r":"CrashLoopBackOff"})",
       R"({"s":"2021-06-01T10:01:00Z","v":"Terminated","r":"Error"})"},
      {"waiting, never ran: since the pod started", "2021-06-01T10:00:00Z",
       R"({"waiting":{"reason":"ContainerCreating"}})", R"({})",
       R"({"s":"2021-06-01T10:00:00Z","v":"Waiting","r":"ContainerCreating"})", "null"},
      {"waiting without any time: the zero time", nullptr, R"({"waiting":{}})", R"({})",
       R"({"s":"0001-01-01T00:00:00Z","v":"Waiting"})", "null"},
      {"waiting wins over running", "2021-06-01T10:00:00Z",
       R"({"waiting":{"reason":"X"},"running":{"startedAt":"2021-06-01T10:00:05Z"}})", R"({})",
       R"({"s":"2021-06-01T10:00:00Z","v":"Waiting","r":"X"})", "null"},
      {"no state at all", "2021-06-01T10:00:00Z", R"({})", R"({})", "null", "null"},
      {"fractions of a second", "2021-06-01T10:00:00Z",
       R"({"running":{"startedAt":"2021-06-01T12:00:05.250+02:00"}})", R"({})",
       R"({"s":"2021-06-01T10:00:05.25Z","v":"Running"})", "null"},
  };
  for (const auto& c : cases) {
    json pod = BasePod();
    if (c.startTime) {
      pod["status"]["startTime"] = c.startTime;
    } else {
      // Erasing startTime exercises the zero-time fallback. It also drops the pod-level "s" key,
      // which is checked below.
      pod["status"].erase("startTime");
    }
    pod["status"]["containerStatuses"] = json::array(
        {{{"name", "a"}, {"state", json::parse(c.state)}, {"lastState", json::parse(c.lastState)}}});
    ojson out = ojson::parse(J(ToPod(pod)));
    EXPECT_EQ(out["co"][0]["s"].dump(), c.wantState) << c.name;
    EXPECT_EQ(out["co"][0]["ls"].dump(), c.wantLast) << c.name;
    // The pod's own "s" appears exactly when status.startTime was given.
    EXPECT_EQ(out.contains("s"), c.startTime != nullptr) << c.name;
  }
}

// Empty labels and containers come out as {} and [], not null. A missing controller stays null,
// and a missing nodeName drops "nn" entirely.
TEST(K8sPodTest, LabelsAndContainersAreNeverNull) {
  json pod = BasePod();
  ojson out = ojson::parse(J(ToPod(pod)));
  EXPECT_EQ(out["l"].dump(), "{}");
  EXPECT_EQ(out["co"].dump(), "[]");
  EXPECT_EQ(out["con"].dump(), "null");
  EXPECT_FALSE(out.contains("nn"));

  // pod-template-hash is removed while the other labels pass through unchanged.
  pod["metadata"]["labels"] = {{"pod-template-hash", "2279996225"}, {"app", "web"}};
  out = ojson::parse(J(ToPod(pod)));
  EXPECT_EQ(out["l"].dump(), R"({"app":"web"})");
}

// Wrong JSON types are hard errors. The message names the field as a dotted path, with [index] for
// list entries. Each case writes one bad value through a JSON pointer into the otherwise valid
// base pod. A cpu given as an object is refused as "not a quantity".
TEST(K8sPodTest, MalformedObjectsAreErrors) {
  struct Case {
    const char* pointer;
    json value;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"/status/phase", 5, R"(cannot read pod: "status.phase" is not a string)"},
      {"/spec/containers", json::object(), R"(cannot read pod: "spec.containers" is not a list)"},
      {"/spec/containers/0/resources/requests/cpu", json::object(),
       R"(cannot read pod: "spec.containers[0].resources.requests.cpu" is not a quantity)"},
      {"/metadata/labels", {{"a", 1}}, R"(cannot read pod: "metadata.labels.a" is not a string)"},
  };
  for (const auto& c : cases) {
    json pod = BasePod();
    pod[json::json_pointer(c.pointer)] = c.value;
    auto p = v1PodToPod(pod);
    ASSERT_FALSE(p.has_value()) << c.pointer;
    EXPECT_EQ(p.error().text(), c.want);
  }
  // A non-object top level is refused before any field is read, and the error calls it "object".
  auto notObject = v1PodToPod(json::array());
  ASSERT_FALSE(notObject.has_value());
  EXPECT_EQ(notObject.error().text(), R"(cannot read pod: "object" is not an object)");
}

// A quantity or date-time text that cannot be read costs only its own field, with one Warn line naming it.
TEST(K8sPodTest, UnreadableQuantityOrTimeLeavesItsFieldEmpty) {
  struct Case {
    const char* pointer;
    json value;
    const char* key;   // the record's key that changes
    const char* want;  // its JSON text, or nullptr when it is left out
    const char* line;
  };
  const std::vector<Case> cases = {
      {"/spec/containers/0/resources",
       {{"requests", {{"cpu", "12x"}, {"memory", "1Ki"}}}},
       "c",
       R"({"r":0,"l":0})",
       R"(Unreadable Kubernetes field left empty "spec.containers[0].resources.requests.cpu": invalid quantity "12x")"},
      {"/status/startTime", "yesterday", "s", nullptr,
       R"(Unreadable Kubernetes field left empty "status.startTime": parsing time "yesterday": not an RFC 3339 date-time)"},
      {"/status/startTime", "2021-06-01T10:00:60Z", "s", nullptr,
       R"(Unreadable Kubernetes field left empty "status.startTime": parsing time "2021-06-01T10:00:60Z": time of day out of range)"},
  };
  // A fresh LogCapture per case means each iteration sees only its own warnings, and exactly one
  // WARNING line is expected. "12x" zeroes the cpu sums while the pod still converts. A seconds
  // value of 60 is refused as out of range, and the pod's "s" key is then omitted.
  for (const auto& c : cases) {
    LogCapture logs;
    json pod = BasePod();
    pod[json::json_pointer(c.pointer)] = c.value;
    ojson out = ojson::parse(J(ToPod(pod)));
    if (c.want) {
      EXPECT_EQ(out[c.key].dump(), c.want) << c.pointer;
    } else {
      EXPECT_FALSE(out.contains(c.key)) << c.pointer;
    }
    // Name and phase are checked to show that the rest of the record survives.
    EXPECT_EQ(out["n"], "p") << c.pointer;
    EXPECT_EQ(out["p"], "Running") << c.pointer;
    EXPECT_EQ(logs.Messages("WARNING"), std::vector<std::string>{c.line});
  }
}

// getController picks the first ownerReference whose controller flag is true. It gives null when
// no reference is flagged, when the list is empty, or when the value is null. A missing uid omits
// "u", and a flag that is not a boolean is an error.
TEST(K8sControllerTest, FirstReferenceFlaggedAsController) {
  struct Case {
    const char* name;
    const char* refs;
    const char* want;
  };
  const std::vector<Case> cases = {
      {"only the second is the controller",
       R"([{"kind":"ConfigMap","name":"a","uid":"1"},{"kind":"ReplicaSet","name":"b","uid":"2","controller":true}])",
       R"({"k":"ReplicaSet","n":"b","u":"2"})"},
      {"first of two controllers",
       R"([{"kind":"A","name":"a","uid":"1","controller":true},{"kind":"B","name":"b","uid":"2","controller":true}])",
       R"({"k":"A","n":"a","u":"1"})"},
      {"flag false", R"([{"kind":"A","name":"a","uid":"1","controller":false}])", "null"},
      {"flag missing", R"([{"kind":"A","name":"a","uid":"1"}])", "null"},
      {"no uid", R"([{"kind":"Node","name":"n1","controller":true}])", R"({"k":"Node","n":"n1"})"},
      {"empty", "[]", "null"},
      {"absent", "null", "null"},
  };
  for (const auto& c : cases) {
    auto ref = getController(json::parse(c.refs));
    ASSERT_TRUE(ref.has_value()) << c.name;
    // *ref is itself optional, and empty means no controller.
    EXPECT_EQ(*ref ? J(**ref) : "null", c.want) << c.name;
  }
  EXPECT_FALSE(getController(json::parse(R"([{"kind":"A","controller":"yes"}])")).has_value());
}

// ---- nodes ----

TEST(K8sNodeTest, RecordedMasterNode) {
  // The node label for master gives role "master". Conditions keep their input order, and the cpu
  // and memory objects gain a "c" key beside "r" and "l".
  EXPECT_EQ(
      J(ToNode(Fixture("Node.k9s.minikube.json"))),
      R"({"u":"3a554aa2-fee7-435b-ae1b-e67bdaac069a","n":"minikube","c":{"r":0,"l":0,"c":4000},)"
      R"("m":{"r":0,"l":0,"c":8256672},"p":0,"pc":110,"r":"master","co":[{"n":"MemoryPressure","r":false},)"
      R"({"n":"DiskPressure","r":false},{"n":"PIDPressure","r":false},{"n":"Ready","r":true}],"v":"v1.15.2",)"
      R"("l":{"beta.kubernetes.io/arch":"amd64","beta.kubernetes.io/os":"linux","kubernetes.io/arch":"amd64",)"
      R"("kubernetes.io/hostname":"minikube","kubernetes.io/os":"linux","node-role.kubernetes.io/master":""},)"
      R"("cr":"2019-08-26T21:52:09Z","ip":"192.168.64.107","h":"minikube"})");
}

TEST(K8sNodeTest, RecordedKindNodes) {
  struct Want {
    const char* role;
    const char* conditions;
    const char* providerId;
  };
  const std::vector<Want> want = {
      {"master",
       R"([{"n":"MemoryPressure","r":false},{"n":"DiskPressure","r":false},{"n":"PIDPressure","r":false},{"n":"Ready","r":true}])",
       "kind://docker/kind/kind-control-plane"},
      {"node",
       R"([{"n":"MemoryPressure","r":false},{"n":"DiskPressure","r":false},{"n":"PIDPressure","r":false},{"n":"Ready","r":false}])",
       "kind://docker/kind/kind-worker"},
      {"node",
       R"([{"n":"MemoryPressure","r":false},{"n":"DiskPressure","r":false},{"n":"PIDPressure","r":false},{"n":"Ready","r":true}])",
       "kind://docker/kind/kind-worker2"},
  };
  json items = Fixture("NodeList.sonobuoy.kind-3-nodes.json")["items"];
  // Expectations are matched by position, so the list must keep the fixture's node order.
  ASSERT_EQ(items.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    ojson out = ojson::parse(J(ToNode(items[i])));
    EXPECT_EQ(out["r"], want[i].role) << i;
    EXPECT_EQ(out["co"].dump(), want[i].conditions) << i;
    // "pi" carries spec.providerID unchanged.
    EXPECT_EQ(out["pi"], want[i].providerId) << i;
    EXPECT_EQ(out["c"].dump(), R"({"r":0,"l":0,"c":8000})") << i;
    EXPECT_EQ(out["m"].dump(), R"({"r":0,"l":0,"c":31561622})") << i;  // 30821896Ki in kB, rounded up
    EXPECT_EQ(out["pc"], 110) << i;
  }
}

// Per these cases, the master node-role label wins with any value, even "no". The node-role node
// label beats kubernetes.io/role, and kubernetes.io/role beats "role". With none of these the role
// is "node". Keys are case-sensitive, and a control-plane label alone is not recognized.
TEST(K8sNodeTest, RoleFromLabels) {
  struct Case {
    const char* labels;
    const char* want;
  };
  const std::vector<Case> cases = {
      {R"({})", "node"},
      {R"({"role":"worker"})", "worker"},
      {R"({"kubernetes.io/role":"infra"})", "infra"},
      {R"({"role":"worker","kubernetes.io/role":"infra"})", "infra"},
      {R"({"kubernetes.io/role":"infra","node-role.kubernetes.io/node":"x"})", "node"},
      {R"({"role":"worker","node-role.kubernetes.io/master":""})", "master"},
      {R"({"node-role.kubernetes.io/node":"","node-role.kubernetes.io/master":"no"})", "master"},
      {R"({"node-role.kubernetes.io/control-plane":""})", "node"},
      {R"({"Role":"worker"})", "node"},
  };
  for (const auto& c : cases) {
    json node = {{"metadata", {{"name", "n"}, {"labels", json::parse(c.labels)}}}};
    EXPECT_EQ(ToNode(node).Role, c.want) << c.labels;
  }
}

// Node "c" values come from allocatable, not capacity: 3920m gives 3920 rather than 4000, and 110
// pods rather than 250. Node memory is in decimal kB: 16Gi = 17 179 869 184 bytes / 1000 = 17 179
// 869.184, rounded up to 17179870.
TEST(K8sNodeTest, CapacitiesConditionsAndAddresses) {
  json node = json::parse(R"({
    "metadata": {"name": "n1", "uid": "u1"},
    "spec": {"providerID": "aws:///eu-west-1a/i-1"},
    "status": {
      "allocatable": {"cpu": "3920m", "memory": "16Gi", "pods": "110"},
      "capacity": {"cpu": "4", "memory": "32Gi", "pods": "250"},
      "conditions": [{"type": "Ready", "status": "True"}, {"type": "MemoryPressure", "status": "False"},
                     {"type": "DiskPressure", "status": "Unknown"}, {"type": "Odd", "status": "true"}],
      "addresses": [{"type": "InternalIP", "address": "10.0.0.1"}, {"type": "Hostname", "address": "h1"},
                    {"type": "ExternalIP", "address": "1.2.3.4"}, {"type": "InternalIP", "address": "10.0.0.2"},
                    {"type": "hostname", "address": "lower"}],
      "nodeInfo": {"kubeletVersion": "v1.30.1"}
    }
  })");
  // Unknown conditions are dropped, and any status other than exactly "True" reads false, as
  // "true" shows. The last InternalIP wins. Hostname matches only with that exact case, and
  // ExternalIP is ignored.
  EXPECT_EQ(
      J(ToNode(node)),
      R"({"u":"u1","n":"n1","c":{"r":0,"l":0,"c":3920},"m":{"r":0,"l":0,"c":17179870},"p":0,"pc":110,)"
      R"("r":"node","co":[{"n":"Ready","r":true},{"n":"MemoryPressure","r":false},{"n":"Odd","r":false}],)"
      R"("v":"v1.30.1","l":{},"pi":"aws:///eu-west-1a/i-1","ip":"10.0.0.2","h":"h1"})");

  // A null creationTimestamp and no status give an empty "u" and no "c" key in cpu or memory. "pc"
  // becomes 0, and "cr", "pi", "ip" and "h" are absent.
  json bare = {{"metadata", {{"name", "n2"}, {"creationTimestamp", nullptr}}}};
  EXPECT_EQ(
      J(ToNode(bare)),
      R"({"u":"","n":"n2","c":{"r":0,"l":0},"m":{"r":0,"l":0},"p":0,"pc":0,"r":"node","co":[],"v":"","l":{}})");
}

// ---- inventory ----

TEST(K8sInventoryTest, Deployments) {
  json item = Fixture("DeploymentList.k8s-openapi.v1-36.kube-system.json")["items"][0];
  auto d = v1DeploymentToDeployment(item);
  ASSERT_TRUE(d.has_value()) << d.error().text();
  EXPECT_EQ(J(*d),
            R"({"u":"952db708-108f-45c4-998b-aa197a7dd71d","n":"coredns","ns":"kube-system","d":2,"a":2,)"
            R"("p":false,"s":"RollingUpdate","l":{"k8s-app":"kube-dns"}})");
  // spec.replicas 0 is kept as 0, not defaulted. Replacing status with just a replicas count
  // leaves Available at 0.
  item["spec"]["replicas"] = 0;
  item["spec"]["paused"] = true;
  item["status"] = {{"replicas", 0}};
  d = v1DeploymentToDeployment(item);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->Desired, 0);
  EXPECT_EQ(d->Available, 0);
  EXPECT_TRUE(d->Paused);
}

TEST(K8sInventoryTest, Daemonsets) {
  json items = Fixture("DaemonSetList.must-gather-aws.openshift-dns.json")["items"];
  std::vector<std::string> got;
  for (const json& item : items) {
    auto d = v1DaemonsetToDaemonset(item);
    ASSERT_TRUE(d.has_value()) << d.error().text();
    // Reparsing as plain json makes dump() list keys in sorted order. Erasing "u" keeps uids out
    // of the expectation.
    json out = json::parse(J(*d));
    out.erase("u");
    got.push_back(out.dump());
  }
  EXPECT_EQ(
      got,
      (std::vector<std::string>{
          R"({"a":6,"d":6,"l":{"dns.operator.openshift.io/owning-dns":"default"},"n":"dns-default","ns":"openshift-dns","s":"RollingUpdate"})",
          R"({"a":6,"d":6,"l":{},"n":"node-resolver","ns":"openshift-dns","s":"RollingUpdate"})"}));
}

TEST(K8sInventoryTest, ReplicasetsScaledToZeroAreLeftOut) {
  std::vector<std::string> kept;
  json replicasets = Fixture("ReplicaSetList.must-gather-aws.openshift-apiserver.json")["items"];
  for (const json& item : replicasets) {
    // Only one replica set of the fixture is kept.
    auto up = replicasetScaledUp(item);
    ASSERT_TRUE(up.has_value());
    if (*up) kept.push_back(item["metadata"]["name"]);
  }
  EXPECT_EQ(kept, std::vector<std::string>{"apiserver-5647477f76"});

  struct Case {
    const char* desired;
    bool want;
  };
  // Scaled up means spec.replicas above zero. A missing, null, zero or negative count all leave
  // the replica set out.
  for (const Case& c : std::vector<Case>{{R"({})", false},
                                         {R"({"replicas":null})", false},
                                         {R"({"replicas":0})", false},
                                         {R"({"replicas":1})", true},
                                         {R"({"replicas":-1})", false}}) {
    auto up = replicasetScaledUp(json{{"spec", json::parse(c.desired)}});
    ASSERT_TRUE(up.has_value());
    EXPECT_EQ(*up, c.want) << c.desired;
  }
}

TEST(K8sInventoryTest, ControlledObjectsKeepCustomControllers) {
  json item = Fixture("StatefulSetList.must-gather-aws.openshift-monitoring.json")["items"][1];
  // A StatefulSet owned by a custom kind keeps that owner as "con", so controller kinds are not
  // limited to built-in ones.
  auto s = v1ToControlledObject(item);
  ASSERT_TRUE(s.has_value());
  ojson out = ojson::parse(J(*s));
  EXPECT_EQ(out["n"], "prometheus-k8s");
  EXPECT_EQ(out["con"].dump(), R"({"k":"Prometheus","n":"k8s","u":"cc8c7473-609b-4f43-90fa-05ac9878610b"})");
}

TEST(K8sInventoryTest, JobsAndCronjobs) {
  json job = Fixture("JobList.must-gather-metal.openshift-operator-lifecycle-manager.json")["items"][0];
  // Active and failed are set apart from the fixture's succeeded count of 1. This shows that "a",
  // "s" and "f" each come from their own field.
  job["status"]["active"] = 2;
  job["status"]["failed"] = 3;
  auto j = v1JobToJob(job);
  ASSERT_TRUE(j.has_value()) << j.error().text();
  ojson out = ojson::parse(J(*j));
  EXPECT_EQ(out["n"], "collect-profiles-27193815");
  EXPECT_EQ(out["a"], 2);
  EXPECT_EQ(out["s"], 1);
  EXPECT_EQ(out["f"], 3);
  EXPECT_EQ(out["con"]["k"], "CronJob");

  // A v1beta1 CronJob converts to just uid, name, namespace and labels.
  auto cj = v1CronjobToCronjob(Fixture("CronJob.k9s.v1beta1.json"));
  ASSERT_TRUE(cj.has_value());
  EXPECT_EQ(J(*cj), R"({"u":"7f0b856c-cb39-11e9-990f-42010a800218","n":"hello","ns":"default","l":{}})");
}

TEST(K8sInventoryTest, WarningEventsOfTheLastHalfHour) {
  // The recorded FailedMount warning last happened at 09:18:55, the BackOff one at 09:23:40.
  json items = Fixture("EventList.must-gather-aws.openshift-ingress-operator.json")["items"];
  struct Case {
    const char* now;
    std::vector<std::string> want;  // reasons kept
  };
  // An event is kept while now minus lastTimestamp is under 30 minutes. 09:18:55 plus 30 minutes
  // is 09:48:55, so 09:48:54 keeps it. BackOff is dropped by reason, whatever its age.
  const std::vector<Case> cases = {
      {"2021-08-03T09:47:55Z", {"FailedMount"}},  // 29 minutes later
      {"2021-08-03T09:48:54Z", {"FailedMount"}},  // 1 s short of 30 minutes
      {"2021-08-03T09:48:55Z", {}},               // exactly 30 minutes: out
      {"2021-08-03T09:49:55Z", {}},               // 31 minutes
      {"2021-08-03T09:24:00Z", {"FailedMount"}},  // BackOff fresh, but never reported
  };
  for (const auto& c : cases) {
    std::vector<std::string> kept;
    for (const json& item : items) {
      if (item.value("type", "") != "Warning") continue;  // the server's field selector
      // The result is an optional inside an expected: it is an error only for unreadable input,
      // and an empty optional for a filtered event.
      auto e = v1EventToWarningEvent(item, At(c.now));
      ASSERT_TRUE(e.has_value()) << e.error().text();
      if (*e) kept.push_back((*e)->Reason);
    }
    EXPECT_EQ(kept, c.want) << c.now;
  }
  for (const json& item : items) {
    if (item["metadata"]["uid"] != "350ec664-323d-42b1-88a1-c88c0f2dd49f") continue;
    // Shows the full record of one kept event: "f" first, "l" last, "c" count and "i" involved
    // object. The message, firstTimestamp and involved uid are spliced from the fixture.
    auto e = v1EventToWarningEvent(item, At("2021-08-03T09:20:00Z"));
    ASSERT_TRUE(e.has_value() && e->has_value());
    EXPECT_EQ(
        J(**e),
        R"({"u":"350ec664-323d-42b1-88a1-c88c0f2dd49f","n":"ingress-operator-7b85cd998b-f4lj9",)"
        R"("ns":"openshift-ingress-operator","m":)" +
            item["message"].dump() + R"(,"r":"FailedMount","f":)" + item["firstTimestamp"].dump() +
            R"(,"l":"2021-08-03T09:18:55Z","c":6,"i":{"k":"Pod","n":"ingress-operator-7b85cd998b-f4lj9",)"
            R"("u":)" +
            item["involvedObject"]["uid"].dump() + "}}");
  }
}

// The blacklist matches whole reasons case-sensitively, so "backoff" and "Failed" pass. Events
// built here have no metadata, and conversion accepts that.
TEST(K8sInventoryTest, EveryBlacklistedReasonIsLeftOut) {
  EXPECT_EQ(eventReasonBlacklist,
            (std::vector<std::string>{"BackOff", "FailedSync", "Unhealthy", "FailedCreatePodSandBox"}));
  auto now = At("2021-08-03T10:00:00Z");
  for (const char* reason :
       {"BackOff", "FailedSync", "Unhealthy", "FailedCreatePodSandBox", "backoff", "Failed"}) {
    json event = {{"reason", reason}, {"lastTimestamp", "2021-08-03T09:59:00Z"}, {"type", "Warning"}};
    auto e = v1EventToWarningEvent(event, now);
    ASSERT_TRUE(e.has_value());
    bool listed = std::string(reason) == "backoff" || std::string(reason) == "Failed";
    EXPECT_EQ(e->has_value(), listed) << reason;
  }
}

// Gives one record per Healthy condition: True gives "h" true, False gives "h" false, Unknown is
// dropped and other types are ignored. An empty message leaves out "m", and messages are copied as
// text, escaped JSON included. Order follows files, items and conditions.
TEST(K8sInventoryTest, ComponentStatuses) {
  std::vector<std::string> got;
  for (const char* file :
       {"ComponentStatusList.kubeclient.json", "ComponentStatusList.kubesphere-docs.json"}) {
    json items = Fixture(file)["items"];
    for (const json& item : items) {
      auto records = v1ComponentStatusToStatuses(item);
      ASSERT_TRUE(records.has_value());
      for (const auto& r : *records) got.push_back(J(r));
    }
  }
  EXPECT_EQ(got, (std::vector<std::string>{
                     R"({"n":"etcd-0","h":true,"m":"{\"health\": \"true\"}"})",
                     R"({"n":"scheduler","h":true,"m":"ok"})",
                     R"({"n":"controller-manager","h":true,"m":"ok"})",
                     R"({"n":"etcd-1","h":true,"m":"{\"health\": \"true\"}"})",
                     R"({"n":"etcd-0","h":true,"m":"{\"health\": \"true\"}"})",
                     R"({"n":"etcd-2","h":true,"m":"{\"health\": \"true\"}"})",
                 }));

  json mixed = json::parse(R"({"metadata":{"name":"c"},"conditions":[
      {"type":"Healthy","status":"Unknown","message":"u"},{"type":"Healthy","status":"False","message":"down"},
      {"type":"Healthy","status":"True"},{"type":"Other","status":"True","message":"x"}]})");
  auto records = v1ComponentStatusToStatuses(mixed);
  ASSERT_TRUE(records.has_value());
  std::vector<std::string> mixedGot;
  for (const auto& r : *records) mixedGot.push_back(J(r));
  EXPECT_EQ(mixedGot,
            (std::vector<std::string>{R"({"n":"c","h":false,"m":"down"})", R"({"n":"c","h":true})"}));
}

// Endpoints are matched to a service by both name and namespace, so the copy in "elsewhere" adds
// nothing. Only ready addresses become entries, and a subset with only not-ready addresses gives
// none. Each address pairs with every port of its subset, address first: 2 addresses × 2 ports =
// 4. An unnamed port omits "n".
TEST(K8sInventoryTest, ServicesWithTheirReadyEndpoints) {
  json endpoints = Fixture("EndpointsList.must-gather-aws.openshift-dns.json")["items"];
  json extra = json::parse(R"({"metadata":{"name":"web","namespace":"shop"},"subsets":[
      {"addresses":[{"ip":"10.0.0.1"},{"ip":"10.0.0.2"}],"notReadyAddresses":[{"ip":"10.0.0.9"}],
       "ports":[{"port":80,"protocol":"TCP"},{"name":"alt","port":8080,"protocol":"TCP"}]},
      {"notReadyAddresses":[{"ip":"10.0.0.8"}],"ports":[{"port":81,"protocol":"TCP"}]}]})");
  endpoints.push_back(extra);
  json otherNamespace = extra;
  otherNamespace["metadata"]["namespace"] = "elsewhere";
  endpoints.push_back(otherNamespace);

  // A clusterIP of "None" is kept verbatim as "ci", and the selector becomes "app=web".
  json web = json::parse(R"({"metadata":{"name":"web","namespace":"shop","uid":"s1"},
      "spec":{"type":"ClusterIP","clusterIP":"None","selector":{"app":"web"}}})");
  auto s = v1ServiceToService(web, endpoints);
  ASSERT_TRUE(s.has_value()) << s.error().text();
  EXPECT_EQ(
      J(*s),
      R"({"u":"s1","n":"web","ns":"shop","e":[)"
      R"({"pr":"TCP","ip":"10.0.0.1","po":80,"r":true},{"n":"alt","pr":"TCP","ip":"10.0.0.1","po":8080,"r":true},)"
      R"({"pr":"TCP","ip":"10.0.0.2","po":80,"r":true},{"n":"alt","pr":"TCP","ip":"10.0.0.2","po":8080,"r":true}],)"
      R"("l":{},"s":"app=web","t":"ClusterIP","ci":"None"})");

  json dns = json::parse(R"({"metadata":{"name":"dns-default","namespace":"openshift-dns","uid":"d"},
      "spec":{"type":"ClusterIP","selector":{"b":"2","a":"1"}}})");
  s = v1ServiceToService(dns, endpoints);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Endpoints.size(), 18u);  // 6 ready addresses x 3 ports
  EXPECT_EQ(J(s->Endpoints[0]), R"({"n":"dns","pr":"UDP","ip":"10.128.0.44","po":5353,"r":true})");
  // Ports run consecutively per address, so index 2 is the first address's third port, dns-tcp.
  EXPECT_EQ(J(s->Endpoints[2]), R"({"n":"dns-tcp","pr":"TCP","ip":"10.128.0.44","po":5353,"r":true})");
  // Selector pairs are joined as key=value with commas, in key order.
  EXPECT_EQ(s->Selector, "a=1,b=2");

  json external = json::parse(R"({"metadata":{"name":"ext","namespace":"shop","uid":"e"},
      "spec":{"type":"ExternalName","externalName":"db.example.com"}})");
  // No endpoints carry the name "ext", so "e" is []. "en" holds externalName, and "ci" is absent
  // without a clusterIP.
  s = v1ServiceToService(external, endpoints);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(J(*s),
            R"({"u":"e","n":"ext","ns":"shop","e":[],"l":{},"t":"ExternalName","en":"db.example.com"})");
}

// Date-times of every year an API object may carry: the zero one, those the clock cannot count and
// those centuries away. A difference from now that does not fit in 64-bit nanoseconds saturates.
TEST(K8sTimeTest, EventsAndNodesAcrossTheWholeRange) {
  const auto now = At("2021-08-03T10:00:00Z");
  struct Case {
    const char* last;
    bool kept;
  };
  // 1677-01-01 and earlier lie far more than 30 minutes back, so they are dropped. Future dates
  // give a negative age, so the 2263 and 9999 events are kept. 09:59:59.5+00:00 is half a second
  // old. These events have no type and are judged only by reason and time.
  const std::vector<Case> events = {
      {"1700-01-01T00:00:00Z", false},       {"0001-01-01T00:00:00Z", false}, {"1677-01-01T00:00:00Z", false},
      {"2021-08-03T09:59:59.5+00:00", true}, {"2263-01-01T00:00:00Z", true},  {"9999-12-31T23:59:59Z", true},
  };
  for (const auto& c : events) {
    json event = {{"reason", "Failed"}, {"lastTimestamp", c.last}, {"firstTimestamp", c.last}};
    auto e = v1EventToWarningEvent(event, now);
    ASSERT_TRUE(e.has_value()) << c.last << ": " << e.error().text();
    ASSERT_EQ(e->has_value(), c.kept) << c.last;
    if (!c.kept) continue;
    // Expected timestamps are Format(Parse(text)), so "f" and "l" must round-trip exactly, even
    // far outside the clock's range.
    const std::string text = datetime::Format(*datetime::Parse(c.last));
    ojson out = ojson::parse(J(**e));
    EXPECT_EQ(out["f"], text);
    EXPECT_EQ(out["l"], text);
  }

  // The zero creation time is omitted. Offsets normalize to UTC, so 2263-01-01T01:00:00+01:00
  // becomes 00:00:00Z. Fractions survive, including nine digits in year 9999.
  const std::vector<std::pair<const char*, const char*>> created = {
      {"0001-01-01T00:00:00Z", nullptr},
      {"1677-01-01T00:00:00.25Z", "1677-01-01T00:00:00.25Z"},
      {"2263-01-01T01:00:00+01:00", "2263-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
  };
  for (const auto& [in, want] : created) {
    json node = {{"metadata", {{"name", "n1"}, {"creationTimestamp", in}}}};
    ojson out = ojson::parse(J(ToNode(node)));
    if (want) {
      EXPECT_EQ(out["cr"], want) << in;
    } else {
      EXPECT_FALSE(out.contains("cr")) << in;
    }
  }
}

}  // namespace
}  // namespace corvantis::k8s
