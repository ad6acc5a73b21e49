#include "tessary/registrar/k8s_metadata.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tessary/versions/versions.h"

namespace corvantis::tessary::registrar {
namespace {

using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TestHttpServer;
using testsupport::WriteFile;

constexpr char kPodPath[] = "/api/v1/namespaces/monitoring/pods/agent-x1";
constexpr char kNodePath[] = "/api/v1/nodes/node-1";

// The pod's view of its cluster: an API server on 127.0.0.1 (HTTPS, with its CA in the service account
// directory) that answers for the agent's pod and its node.
class K8sMetadataTest : public ::testing::Test {
 protected:
  K8sMetadataTest() {
    WriteFile(sa_.File("token"), "tok-1\n");
    WriteFile(sa_.File("ca.crt"), ReadFile(TestHttpServer::CaFile()));
    Answer(kPodPath, 200,
           R"({"kind":"Pod","metadata":{"name":"agent-x1","namespace":"monitoring","uid":"pod-uid"},)"
           R"("spec":{"nodeName":"node-1"},"status":{"phase":"Running"}})");
    Answer(kNodePath, 200, R"({"kind":"Node","metadata":{"name":"node-1","uid":"node-uid-1"}})");
    api_.Handle(".*", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      auto it = answers_.find(req.path);
      if (it == answers_.end()) {
        res.status = 404;
        res.set_content(R"({"kind":"Status","status":"Failure","message":"not found","code":404})",
                        "application/json");
        return;
      }
      res.status = it->second.first;
      res.set_content(it->second.second, "application/json");
    });
  }

  void Answer(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_[path] = {status, std::move(body)};
  }

  K8sMetadata Metadata() { return K8sMetadata({.inCluster = {.serviceAccountDir = sa_.str()}}); }

  TempDir sa_;
  LogCapture logs_;
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> answers_;  // guarded by mu_
  TestHttpServer api_{TestHttpServer::Scheme::kHttps};
  ScopedEnv host_{"KUBERNETES_SERVICE_HOST", "127.0.0.1"};
  ScopedEnv port_{"KUBERNETES_SERVICE_PORT", std::to_string(api_.Port()).c_str()};
  ScopedEnv namespace_{"CORVANTIS_POD_NAMESPACE", "monitoring"};
  ScopedEnv pod_{"CORVANTIS_POD_NAME", "agent-x1"};
};

TEST_F(K8sMetadataTest, PodThenNodeAndTheFirstAnswerIsKept) {
  auto metadata = Metadata();
  auto data = metadata.getK8sData("prod-east");
  ASSERT_TRUE(data.has_value());
  EXPECT_EQ(*data, (K8sData{.Cluster = "prod-east", .NodeUid = "node-uid-1"}));
  EXPECT_TRUE(logs_.Has("INFO", "Getting Kubernetes metadata"));

  auto reqs = api_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target, kPodPath);
  EXPECT_EQ(reqs[1].target, kNodePath);
  EXPECT_EQ(reqs[0].Header("User-Agent"), "Corvantis/" + versions::VersionAndBuild() + "/agent-x1");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer tok-1");

  // Kept for the life of the process: no request, even once no cluster is configured.
  Answer(kNodePath, 500, "{}");
  for (const char* cluster : {"prod-east", "other", ""}) {
    EXPECT_EQ(metadata.getK8sData(cluster), data) << cluster;
  }
  EXPECT_EQ(api_.Requests().size(), 2u);
  EXPECT_EQ(logs_.Count("INFO", "Getting Kubernetes metadata"), 1);
}

TEST_F(K8sMetadataTest, NoClusterConfiguredAsksNothing) {
  auto metadata = Metadata();
  EXPECT_FALSE(metadata.getK8sData("").has_value());
  EXPECT_TRUE(api_.Requests().empty());
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(K8sMetadataTest, FailuresAreLoggedAndTriedAgainNextTime) {
  const struct {
    const char* name;
    std::function<void()> arrange;
    std::string error;  // the start of the Error line
  } cases[] = {
      {"pod name missing", [] { unsetenv("CORVANTIS_POD_NAME"); },
       "Ensure that CORVANTIS_POD_NAMESPACE and CORVANTIS_POD_NAME are set in environment via Downard API."},
      {"pod namespace missing", [] { unsetenv("CORVANTIS_POD_NAMESPACE"); },
       "Ensure that CORVANTIS_POD_NAMESPACE and CORVANTIS_POD_NAME are set in environment via Downard API."},
      {"outside a cluster", [] { unsetenv("KUBERNETES_SERVICE_HOST"); },
       "Failed to authenticate with kubernetes cluster "},
      {"no token", [this] { std::remove(sa_.File("token").c_str()); },
       "Failed to authenticate with kubernetes cluster "},
      {"pod not found", [this] { Answer(kPodPath, 404, R"({"kind":"Status","message":"pods not found"})"); },
       "Failed to get own pod "},
      {"pod without a node",
       [this] { Answer(kPodPath, 200, R"({"kind":"Pod","metadata":{"name":"agent-x1"}})"); },
       "Failed to get own node "},
      {"node refused", [this] { Answer(kNodePath, 403, R"({"kind":"Status","message":"forbidden"})"); },
       "Failed to get own node "},
  };
  for (const auto& c : cases) {
    logs_.Clear();
    c.arrange();
    auto metadata = Metadata();
    EXPECT_FALSE(metadata.getK8sData("prod-east").has_value()) << c.name;
    EXPECT_FALSE(metadata.getK8sData("prod-east").has_value()) << c.name;
    EXPECT_EQ(logs_.Count("INFO", "Getting Kubernetes metadata"), 2) << c.name;
    int errors = 0;
    for (const auto& m : logs_.Messages("ERROR")) errors += m.starts_with(c.error) ? 1 : 0;
    EXPECT_EQ(errors, 2) << c.name << ": " << testing::PrintToString(logs_.Messages("ERROR"));

    // Put right, the next attempt of the same object succeeds.
    setenv("KUBERNETES_SERVICE_HOST", "127.0.0.1", 1);
    setenv("CORVANTIS_POD_NAMESPACE", "monitoring", 1);
    setenv("CORVANTIS_POD_NAME", "agent-x1", 1);
    WriteFile(sa_.File("token"), "tok-1\n");
    Answer(
        kPodPath, 200,
        R"({"kind":"Pod","metadata":{"name":"agent-x1","namespace":"monitoring"},"spec":{"nodeName":"node-1"}})");
    Answer(kNodePath, 200, R"({"kind":"Node","metadata":{"name":"node-1","uid":"node-uid-1"}})");
    EXPECT_EQ(metadata.getK8sData("prod-east"), (K8sData{.Cluster = "prod-east", .NodeUid = "node-uid-1"}))
        << c.name;
  }
}

TEST(K8sDataJson, NodeUidOnlyWhenKnown) {
  EXPECT_EQ(ToJson(K8sData{.Cluster = "c", .NodeUid = "u"}).dump(), R"({"cluster":"c","nodeUid":"u"})");
  EXPECT_EQ(ToJson(K8sData{.Cluster = "c", .NodeUid = ""}).dump(), R"({"cluster":"c"})");
}

}  // namespace
}  // namespace corvantis::tessary::registrar
