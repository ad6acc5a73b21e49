#include "tessary/registrar/metadata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "support/http_server.h"
#include "support/log_capture.h"

namespace corvantis::tessary::registrar {
namespace {

using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::ScopedEnv;
using testsupport::TestHttpServer;

constexpr char kDocument[] = R"({"accountId":"123456789012","architecture":"x86_64","imageId":"ami-1",)"
                             R"("instanceId":"i-0abc","region":"eu-west-1","version":"2017-09-30"})";
const AwsData kFacts{"i-0abc", "eu-west-1", "123456789012"};

// A metadata service on 127.0.0.1, driven by the fields below. The metadata variables point at it; a
// proxy is configured that the lookup must never use.
class MetadataTest : public ::testing::Test {
 protected:
  TestHttpServer service_;
  TestHttpServer proxy_;
  ScopedEnv disabled_{"AWS_EC2_METADATA_DISABLED", nullptr};
  ScopedEnv endpoint_{"AWS_EC2_METADATA_SERVICE_ENDPOINT", service_.Url().c_str()};
  ScopedEnv httpProxy_{"HTTP_PROXY", proxy_.Url().c_str()};
  ScopedEnv noProxy_{"NO_PROXY", nullptr};
  LogCapture logs_;

  // 200: the token "tok" is handed out, and the document is refused (401) without it. Otherwise the
  // token request is refused with this status and the document needs no token.
  std::atomic<int> tokenStatus_{200};
  std::atomic<int> documentStatus_{200};
  std::atomic<const char*> document_{kDocument};

  void SetUp() override {
    service_.Handle("/latest/api/token", [this](const httplib::Request& req, httplib::Response& res) {
      res.status = tokenStatus_;
      if (res.status == 200) {
        if (req.method != "PUT" || req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds") != "60") {
          res.status = 400;
          return;
        }
        res.set_content("tok", "text/plain");
      }
    });
    service_.Handle("/latest/dynamic/instance-identity/document",
                    [this](const httplib::Request& req, httplib::Response& res) {
                      if (tokenStatus_ == 200 && req.get_header_value("X-aws-ec2-metadata-token") != "tok") {
                        res.status = 401;
                        return;
                      }
                      res.status = documentStatus_;
                      res.set_content(document_.load(), "text/plain");
                    });
  }
  void TearDown() override { EXPECT_TRUE(proxy_.Requests().empty()); }
};

TEST_F(MetadataTest, SessionTokenFirstThenTheDocument) {
  AwsMetadata md;
  EXPECT_EQ(md.getAwsData(), kFacts);
  auto reqs = service_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "/latest/api/token");
  EXPECT_EQ(reqs[0].Header("X-aws-ec2-metadata-token-ttl-seconds"), "60");
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].target, "/latest/dynamic/instance-identity/document");
  EXPECT_EQ(reqs[1].Header("X-aws-ec2-metadata-token"), "tok");
  EXPECT_TRUE(logs_.Lines().empty());
}

TEST_F(MetadataTest, RefusedTokenFallsBackToThePlainRequest) {
  for (int refusal : {403, 404, 405, 500}) {
    SCOPED_TRACE(refusal);
    tokenStatus_ = refusal;
    auto before = service_.Requests().size();
    AwsMetadata md;
    EXPECT_EQ(md.getAwsData(), kFacts);
    auto reqs = service_.Requests();
    ASSERT_EQ(reqs.size(), before + 2);
    EXPECT_EQ(reqs[before].method, "PUT");
    EXPECT_EQ(reqs[before + 1].method, "GET");
    EXPECT_FALSE(reqs[before + 1].Has("X-aws-ec2-metadata-token"));
  }
}

TEST_F(MetadataTest, NothingAnsweringStopsAtTheTokenRequest) {
  int port;
  {
    TestHttpServer gone;
    port = gone.Port();
  }
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  ScopedEnv e("AWS_EC2_METADATA_SERVICE_ENDPOINT", url.c_str());
  AwsMetadata md;
  EXPECT_EQ(md.getAwsData(), std::nullopt);
  auto debug = logs_.Messages("DEBUG");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(debug[0].starts_with("Failed to get ec2 instance id PUT " + url + "/latest/api/token: "))
      << debug[0];
  EXPECT_EQ(logs_.Lines().size(), 1u);
}

// The document is read up to its bound and no further.
TEST_F(MetadataTest, ADocumentBeyondItsBoundIsRefused) {
  static const std::string big =
      std::string(kMaxMetadataAnswer - std::strlen(kDocument) + 1, ' ') + kDocument;
  document_ = big.c_str();
  AwsMetadata md;
  EXPECT_EQ(md.getAwsData(), std::nullopt);
  EXPECT_EQ(
      logs_.Messages("DEBUG"),
      std::vector<std::string>{"Failed to get ec2 instance id GET " + service_.Url() +
                               "/latest/dynamic/instance-identity/document: the response body is larger "
                               "than 1 MiB"});
}

// A raised cancel signal ends a lookup that waits for a silent service at once, with nothing kept.
TEST_F(MetadataTest, CancelEndsALookupAtOnce) {
  testsupport::RawHttpServer silent("", /*hold=*/true);
  ScopedEnv e("AWS_EC2_METADATA_SERVICE_ENDPOINT", silent.Url().c_str());
  sync::Signal cancel;
  std::thread stopper([&] {
    EXPECT_TRUE(silent.WaitForAnswers(1, 5s));
    cancel.Raise();
  });
  AwsMetadata md({.limit = 60s});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(md.getAwsData(&cancel), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  stopper.join();
  EXPECT_EQ(logs_.Messages("DEBUG"),
            std::vector<std::string>{"Failed to get ec2 instance id PUT " + silent.Url() +
                                     "/latest/api/token: the exchange was cancelled"});
}

TEST_F(MetadataTest, AnyStatusWithAJsonObjectIsAccepted) {
  tokenStatus_ = 404;
  struct Case {
    int status;
    const char* body;
    std::optional<AwsData> want;
    std::string debug;  // the one Debug line, "" for none
  } cases[] = {
      {200, kDocument, kFacts, ""},
      {500, R"({"region":"r1"})", AwsData{"", "r1", ""}, ""},
      {200, R"({"instanceId":null,"region":"r2","other":[1,2]})", AwsData{"", "r2", ""}, ""},
      {200, "{}", AwsData{}, ""},
      {404, "Not Found", std::nullopt, "Bad JSON from ec2 metadata invalid JSON document"},
      {200, "", std::nullopt, "Bad JSON from ec2 metadata invalid JSON document"},
      {200, R"({"instanceId":5})", std::nullopt,
       "Bad JSON from ec2 metadata cannot decode a JSON number into \"instanceId\", a text"},
      {200, R"(["i-0abc"])", std::nullopt,
       "Bad JSON from ec2 metadata cannot decode a JSON array into the document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    documentStatus_ = c.status;
    document_ = c.body;
    logs_.Clear();
    AwsMetadata md;
    EXPECT_EQ(md.getAwsData(), c.want);
    if (c.debug.empty()) {
      EXPECT_TRUE(logs_.Lines().empty());
    } else {
      EXPECT_EQ(logs_.Messages("DEBUG"), std::vector<std::string>{c.debug});
    }
  }
}

TEST_F(MetadataTest, FirstSuccessIsKeptFailuresAreNot) {
  AwsMetadata md;
  document_ = "not yet";
  EXPECT_EQ(md.getAwsData(), std::nullopt);
  document_ = kDocument;
  EXPECT_EQ(md.getAwsData(), kFacts);
  document_ = R"({"instanceId":"i-other"})";
  auto before = service_.Requests().size();
  EXPECT_EQ(md.getAwsData(), kFacts);
  EXPECT_EQ(md.getAwsData(), kFacts);
  EXPECT_EQ(service_.Requests().size(), before);  // never asked again
  EXPECT_EQ(before, 4u);
}

TEST_F(MetadataTest, DisabledMeansNoRequest) {
  struct Case {
    const char* value;
    bool lookedUp;
  } cases[] = {{"true", false}, {"TRUE", false}, {"True", false}, {"false", true}, {"1", true}, {"", true}};
  for (const auto& c : cases) {
    ScopedEnv e("AWS_EC2_METADATA_DISABLED", c.value);
    auto before = service_.Requests().size();
    AwsMetadata md;
    EXPECT_EQ(md.getAwsData().has_value(), c.lookedUp) << c.value;
    EXPECT_EQ(service_.Requests().size() > before, c.lookedUp) << c.value;
  }
}

TEST_F(MetadataTest, EndpointForms) {
  {
    std::string with_slash = service_.Url() + "/";
    ScopedEnv e("AWS_EC2_METADATA_SERVICE_ENDPOINT", with_slash.c_str());
    EXPECT_EQ(AwsMetadata().getAwsData(), kFacts);
    EXPECT_EQ(service_.Requests().back().target, "/latest/dynamic/instance-identity/document");
  }
  auto before = service_.Requests().size();
  std::string no_scheme = "127.0.0.1:" + std::to_string(service_.Port());
  ScopedEnv e("AWS_EC2_METADATA_SERVICE_ENDPOINT", no_scheme.c_str());
  EXPECT_EQ(AwsMetadata().getAwsData(), std::nullopt);
  EXPECT_EQ(logs_.Messages("ERROR"),
            std::vector<std::string>{"Failed to create http request for ec2 metadata"});
  EXPECT_EQ(service_.Requests().size(), before);
}

// Passwords in URLs reach no log line: a proxy's (never consulted here, however unusable), and one in
// the endpoint, which the transport's error quotes.
TEST_F(MetadataTest, PasswordsReachNoLogLine) {
  ScopedEnv p("HTTP_PROXY", "http://user:Hunter2pw@127.0.0.1:99999");
  EXPECT_EQ(AwsMetadata().getAwsData(), kFacts);
  int port;
  {
    TestHttpServer gone;
    port = gone.Port();
  }
  std::string url = "http://user:Hunter2pw@127.0.0.1:" + std::to_string(port);
  ScopedEnv e("AWS_EC2_METADATA_SERVICE_ENDPOINT", url.c_str());
  EXPECT_EQ(AwsMetadata().getAwsData(), std::nullopt);
  auto debug = logs_.Messages("DEBUG");
  ASSERT_EQ(debug.size(), 1u);
  EXPECT_TRUE(debug[0].starts_with("Failed to get ec2 instance id PUT http://user:********@127.0.0.1:" +
                                   std::to_string(port) + "/latest/api/token: "))
      << debug[0];
  for (const auto& line : logs_.Lines()) EXPECT_EQ(line.raw.find("Hunter2pw"), std::string::npos) << line.raw;
}

// Slow services are separate servers: a route, once registered, cannot be replaced.
TEST_F(MetadataTest, SilentServiceEndsAtTheLimit) {
  TestHttpServer silent;
  silent.Handle(".*", [&](const httplib::Request&, httplib::Response&) { silent.Stall(); });
  ScopedEnv e("AWS_EC2_METADATA_SERVICE_ENDPOINT", silent.Url().c_str());
  EXPECT_EQ(AwsMetadata({.limit = 100ms}).getAwsData(), std::nullopt);
  EXPECT_EQ(
      logs_.Messages("DEBUG"),
      std::vector<std::string>{"Failed to get ec2 instance id PUT " + silent.Url() +
                               "/latest/api/token: timed out after 100ms awaiting the response headers"});
}

TEST_F(MetadataTest, TokenAndDocumentShareOneLimit) {
  // The lookup's clock stands still except where the token service moves it on: the token takes 1.7 s
  // of the 2 s limit, so the document is asked for with the 300 ms left.
  const auto start = std::chrono::steady_clock::now();
  std::atomic<std::int64_t> passedMs{0};
  TestHttpServer slow;
  slow.Handle("/latest/api/token", [&](const httplib::Request&, httplib::Response& res) {
    passedMs += 1700;
    res.set_content("tok", "text/plain");
  });
  slow.Handle("/latest/dynamic/instance-identity/document",
              [&](const httplib::Request&, httplib::Response&) { slow.Stall(); });
  ScopedEnv e("AWS_EC2_METADATA_SERVICE_ENDPOINT", slow.Url().c_str());
  AwsMetadata metadata(
      {.limit = 2000ms, .now = [&] { return start + std::chrono::milliseconds(passedMs.load()); }});
  EXPECT_EQ(metadata.getAwsData(), std::nullopt);
  // The document request was made, with what was left of the limit.
  EXPECT_EQ(logs_.Messages("DEBUG"),
            std::vector<std::string>{"Failed to get ec2 instance id GET " + slow.Url() +
                                     "/latest/dynamic/instance-identity/document: timed out after 300ms "
                                     "awaiting the response headers"});
}

TEST(AwsDataJson, EveryKeyInOrder) {
  EXPECT_EQ(ToJson(AwsData{"i-1", "r", "a"}).dump(), R"({"instanceId":"i-1","region":"r","accountId":"a"})");
  EXPECT_EQ(ToJson(AwsData{}).dump(), R"({"instanceId":"","region":"","accountId":""})");
}

}  // namespace
}  // namespace corvantis::tessary::registrar
