#include "common/http/http.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/child_process.h"
#include "support/fake_clock.h"
#include "support/http_server.h"
#include "support/temp_dir.h"

namespace corvantis::http {
namespace {

using testsupport::ScopedEnv;
using testsupport::TestHttpServer;
using namespace std::chrono_literals;

// No proxy variable of the machine running the tests may leak into an exchange.
class HttpTest : public ::testing::Test {
 protected:
  ScopedEnv env_[6] = {{"HTTP_PROXY", nullptr},  {"http_proxy", nullptr}, {"HTTPS_PROXY", nullptr},
                       {"https_proxy", nullptr}, {"NO_PROXY", nullptr},   {"no_proxy", nullptr}};
};

// Under Wine, a host name that is not in the hosts file is asked of the machine's name server, even on
// the way to a proxy: the cases with such names stay on Linux.
constexpr const char* kWineAsksTheNameServer = "Wine: a name outside the hosts file goes to the name server";

void Echo(const httplib::Request& req, httplib::Response& res) {
  res.set_header("X-Method", req.method);
  res.set_header("X-Seen", "first");
  res.set_header("x-seen", "second");
  res.set_content("echo:" + req.body, "text/plain");
}

void Answer(TestHttpServer& server, std::string text) {
  server.Handle(
      ".*", [text](const httplib::Request&, httplib::Response& res) { res.set_content(text, "text/plain"); });
}

TEST_F(HttpTest, MethodsBodiesAndHeadersReachTheServer) {
  TestHttpServer server;
  server.Handle("/echo", Echo);
  struct Case {
    std::string method;
    std::string body;
    std::string wantContentLength;  // "" = not sent
    std::string wantResponseBody;
  } cases[] = {
      {"GET", "", "", "echo:"},
      {"HEAD", "", "", ""},
      {"PUT", R"({"a":1})", "7", R"(echo:{"a":1})"},
      {"PUT", "", "0", "echo:"},
      {"POST", "form", "4", "echo:form"},
      {"DELETE", "x", "1", "echo:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.body);
    auto before = server.Requests().size();
    Request req{.method = c.method,
                .url = server.Url() + "/echo",
                .headers = {{"Accept", "application/json, text/json"}, {"User-Agent", "T/1"}},
                .body = c.body,
                .timeout = 5s};
    auto resp = Do(req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 200);
    EXPECT_EQ(resp->StatusText(), "200 OK");
    EXPECT_TRUE(resp->bodyStatus);
    EXPECT_EQ(resp->body, c.wantResponseBody);
    EXPECT_EQ(resp->Header("x-method"), c.method);
    EXPECT_EQ(resp->Header("X-SEEN"), "first");
    EXPECT_EQ(resp->Header("X-Missing"), std::nullopt);

    auto reqs = server.Requests();
    ASSERT_EQ(reqs.size(), before + 1);
    const auto& got = reqs.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, "/echo");
    EXPECT_EQ(got.body, c.method == "HEAD" ? "" : c.body);
    EXPECT_EQ(got.Header("Accept"), "application/json, text/json");
    EXPECT_EQ(got.Header("User-Agent"), "T/1");
    EXPECT_EQ(got.Has("Content-Length"), !c.wantContentLength.empty());
    EXPECT_EQ(got.Header("Content-Length"), c.wantContentLength);
    // Nothing the caller did not ask for.
    EXPECT_FALSE(got.Has("Content-Type"));
    EXPECT_FALSE(got.Has("Expect"));
  }
}

TEST_F(HttpTest, GivenContentTypeIsSent) {
  TestHttpServer server;
  server.Handle("/echo", Echo);
  auto resp = Do({.method = "PUT",
                  .url = server.Url() + "/echo",
                  .headers = {{"Content-Type", "application/json"}},
                  .body = "{}",
                  .timeout = 5s});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(server.Requests().at(0).Header("Content-Type"), "application/json");
}

TEST_F(HttpTest, StatusTextAndBodyOfEveryStatus) {
  TestHttpServer server;
  server.Handle("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content("body of " + std::string(req.matches[1]), "text/plain");
  });
  struct Case {
    int status;
    const char* text;
  } cases[] = {
      {200, "200 OK"},
      {403, "403 Forbidden"},
      {404, "404 Not Found"},
      {500, "500 Internal Server Error"},
      {503, "503 Service Unavailable"},
  };
  for (const auto& c : cases) {
    auto resp = Do({.url = server.Url() + "/status/" + std::to_string(c.status), .timeout = 5s});
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->StatusText(), c.text);
    EXPECT_EQ(resp->body, "body of " + std::to_string(c.status));
  }
}

TEST_F(HttpTest, EveryExchangeHasItsOwnConnection) {
  TestHttpServer server;
  server.Handle("/echo", Echo);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Do({.url = server.Url() + "/echo", .timeout = 5s}));
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[0].remotePort, reqs[1].remotePort);
  EXPECT_NE(reqs[1].remotePort, reqs[2].remotePort);
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return s;
}

TEST_F(HttpTest, BodyStreamsToTheCallbackInOrder) {
  const std::string big = Pattern(3 << 20);
  TestHttpServer server;
  server.Handle("/big", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(big, "application/octet-stream");
  });
  std::string streamed;
  int pieces = 0;
  auto resp =
      Do({.url = server.Url() + "/big", .timeout = 10s, .onBody = [&](std::string_view piece) -> Status {
            streamed.append(piece);
            ++pieces;
            return {};
          }});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_TRUE(resp->bodyStatus);
  EXPECT_EQ(resp->body, "");  // the callback took it
  EXPECT_EQ(streamed.size(), big.size());
  EXPECT_TRUE(streamed == big);
  EXPECT_GT(pieces, 1);
}

TEST_F(HttpTest, CallbackErrorStopsTheBody) {
  TestHttpServer server;
  server.Handle("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Pattern(1 << 20), "application/octet-stream");
  });
  int calls = 0;
  auto resp = Do({.url = server.Url() + "/big", .timeout = 10s, .onBody = [&](std::string_view) -> Status {
                    ++calls;
                    return Fail("write /data/x.zip: no space left on device");
                  }});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  ASSERT_FALSE(resp->bodyStatus);
  EXPECT_EQ(resp->bodyStatus.error().text(), "write /data/x.zip: no space left on device");
  EXPECT_EQ(calls, 1);
}

TEST_F(HttpTest, DeclinedBodyIsNotRead) {
  TestHttpServer server;
  server.Handle("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content("the body", "text/plain");
  });
  for (int status : {200, 403}) {
    SCOPED_TRACE(status);
    int heads = 0, pieces = 0;
    auto resp = Do({.url = server.Url() + "/status/" + std::to_string(status),
                    .timeout = 5s,
                    .readBodyIf =
                        [&](const Response& head) {
                          ++heads;
                          EXPECT_EQ(head.body, "");
                          EXPECT_EQ(head.Header("Content-Type"), "text/plain");
                          return head.status == 200;
                        },
                    .onBody = [&](std::string_view) -> Status {
                      ++pieces;
                      return {};
                    }});
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, status);
    EXPECT_TRUE(resp->bodyStatus);
    EXPECT_EQ(heads, 1);
    EXPECT_EQ(pieces, status == 200 ? 1 : 0);
  }
}

TEST_F(HttpTest, TimeOutWhileReadingTheBodyIsABodyFailure) {
  // Wine's WinHTTP hands a chunk over only once the next chunk's size line has come.
  if (testsupport::UnderWine()) GTEST_SKIP() << "Wine: WinHTTP holds a chunk back until the next one begins";
  TestHttpServer server;
  server.Handle("/trickle", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      sink.write("first part", 10);
      server.Stall();
      sink.done();
      return true;
    });
  });
  // Long enough for the head to arrive on a loaded machine.
  auto resp = Do({.url = server.Url() + "/trickle", .timeout = 1000ms});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  ASSERT_FALSE(resp->bodyStatus);
  EXPECT_TRUE(resp->bodyStatus.error().Is(ErrorKind::kTimeout));
  EXPECT_EQ(resp->bodyStatus.error().text(),
            "GET " + server.Url() + "/trickle: timed out after 1s while reading the response body");
  EXPECT_EQ(resp->body, "first part");
}

// The Windows test servers speak no TLS.
#if !defined(_WIN32)
TEST_F(HttpTest, HttpsWithTheTrustedCertificate) {
  TestHttpServer server(TestHttpServer::Scheme::kHttps);
  server.Handle("/echo", Echo);
  auto ok = Do({.method = "PUT",
                .url = server.Url() + "/echo",
                .body = "tls",
                .timeout = 5s,
                .caFile = TestHttpServer::CaFile()});
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->body, "echo:tls");

  // The self-made certificate is not in the system's store: without the CA file the peer is refused.
  auto refused = Do({.url = server.Url() + "/echo", .timeout = 5s});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Is(ErrorKind::kGeneric));
}

// The certificate is checked against the address the exchange connects to, and nothing else. A
// resolver reads "0177.0.0.1" as octal (127.0.0.1) where a certificate check reads it as decimal
// (177.0.0.1): such a host is refused before anything is connected or looked up.
TEST_F(HttpTest, AHostSpelledAsAnotherAddressIsRefused) {
  testsupport::TempDir dir;
  TestHttpServer other(testsupport::MakeCertificate(dir.str(), "IP:177.0.0.1"));
  Answer(other, "the certificate of 177.0.0.1");
  const std::string port = std::to_string(other.Port());
  const std::string caFile = dir.File("cert.pem");

  auto refused = Do({.url = "https://0177.0.0.1:" + port + "/", .timeout = 5s, .caFile = caFile});
  ASSERT_FALSE(refused) << refused->body;
  EXPECT_EQ(refused.error().text(), "GET https://0177.0.0.1:" + port + "/: invalid host in URL");
  // The server is there, and its certificate is good for 177.0.0.1 only.
  auto wrongIp = Do({.url = "https://127.0.0.1:" + port + "/", .timeout = 5s, .caFile = caFile});
  ASSERT_FALSE(wrongIp);
  EXPECT_NE(wrongIp.error().text().find("certificate verify failed"), std::string::npos)
      << wrongIp.error().text();
  EXPECT_TRUE(other.Requests().empty());
}
#endif

// Every other spelling of 127.0.0.1 is refused: nothing reaches the server, and neither the loopback
// rule nor a NO_PROXY range is escaped by going to the proxy instead.
TEST_F(HttpTest, OnlyOneSpellingOfAnAddressIsUsed) {
  if (testsupport::UnderWine()) GTEST_SKIP() << kWineAsksTheNameServer;
  TestHttpServer server, proxy;
  Answer(server, "direct");
  Answer(proxy, "proxy");
  ScopedEnv httpProxy("HTTP_PROXY", proxy.Url().c_str());
  ScopedEnv noProxy("NO_PROXY", "10.0.0.0/8");
  const std::string port = std::to_string(server.Port());
  for (std::string host : {"0177.0.0.1", "0x7f.0.0.1", "0x7F.0x0.0.01", "0x7f000001", "2130706433", "127.1",
                           "127.0.1", "127.000.0.1", "127.0.0.01", "012.0.0.1", "0xa.1.2.3"}) {
    const std::string url = "http://" + host + ":" + port + "/x";
    auto resp = Do({.url = url, .timeout = 5s});
    ASSERT_FALSE(resp) << url << " reached " << resp->body;
    EXPECT_EQ(resp.error().text(), "GET " + url + ": invalid host in URL");
  }
  // A backslash in the authority, which some readers take for the end of the host.
  const std::string url = "http://evil.invalid\\@127.0.0.1:" + port + "/x";
  auto resp = Do({.url = url, .timeout = 5s});
  ASSERT_FALSE(resp) << resp->body;
  EXPECT_EQ(resp.error().text(), "GET " + url + ": invalid host in URL");
  // The one spelling goes straight to the server, loopback as it is.
  auto direct = Do({.url = "http://127.0.0.1:" + port + "/x", .timeout = 5s});
  ASSERT_TRUE(direct) << direct.error().text();
  EXPECT_EQ(direct->body, "direct");
  EXPECT_EQ(server.Requests().size(), 1u);
  EXPECT_TRUE(proxy.Requests().empty());
}

// Bytes above ASCII in a URL, or in a Location that leads on, are percent-encoded in the request line.
TEST_F(HttpTest, RequestTargetsCarryVisibleAsciiOnly) {
  testsupport::RawHttpServer raw;
  TestHttpServer redirector;
  const std::string next = raw.Url() + "/d\xc3\xa9j\xc3\xa0?q=\xe2\x82\xac";
  redirector.Handle("/go", [next](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", next);
  });
  auto followed = Do({.url = redirector.Url() + "/go", .timeout = 5s, .maxRedirects = 1});
  ASSERT_TRUE(followed) << followed.error().text();
  auto direct = Do({.url = raw.Url() + "/caf\xc3\xa9", .timeout = 5s});
  ASSERT_TRUE(direct) << direct.error().text();
  ASSERT_EQ(raw.Heads().size(), 2u);
  EXPECT_EQ(testsupport::HeadLines(raw.Heads()[0]).at(0), "GET /d%C3%A9j%C3%A0?q=%E2%82%AC HTTP/1.1");
  EXPECT_EQ(testsupport::HeadLines(raw.Heads()[1]).at(0), "GET /caf%C3%A9 HTTP/1.1");
}

TEST_F(HttpTest, ConcurrentExchanges) {
  TestHttpServer server;
  server.Handle("/echo", Echo);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        std::string body = std::to_string(t) + "-" + std::to_string(i);
        auto resp = Do({.method = "POST", .url = server.Url() + "/echo", .body = body, .timeout = 10s});
        if (resp && resp->body == "echo:" + body) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 20);
  EXPECT_EQ(server.Requests().size(), 20u);
}

// Proxies on the wire: the test proxy is a local server that answers what it is asked.
TEST_F(HttpTest, PlainHttpGoesThroughTheProxyWithTheAbsoluteUrl) {
  if (testsupport::UnderWine()) GTEST_SKIP() << kWineAsksTheNameServer;
  TestHttpServer proxy;
  proxy.Handle(".*", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("from proxy", "text/plain");
  });
  ScopedEnv p("HTTP_PROXY", proxy.Url().c_str());
  auto resp = Do({.method = "PUT",
                  .url = "http://intake.invalid/accounts/acc/agents/checkin",
                  .body = "{}",
                  .timeout = 5s});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, "from proxy");
  auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "PUT");
  EXPECT_EQ(reqs[0].target, "http://intake.invalid/accounts/acc/agents/checkin");
  EXPECT_EQ(reqs[0].Header("Host"), "intake.invalid");
  EXPECT_EQ(reqs[0].body, "{}");
}

TEST_F(HttpTest, HttpsAsksTheProxyForATunnel) {
  if (testsupport::UnderWine()) GTEST_SKIP() << kWineAsksTheNameServer;
  TestHttpServer proxy;
  ScopedEnv p("https_proxy", proxy.Url().c_str());
  auto resp = Do({.url = "https://intake.invalid:8443/x", .timeout = 5s});
  // The test proxy does not open tunnels, so the exchange fails; what matters is what it was asked.
  ASSERT_FALSE(resp);
  auto reqs = proxy.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "CONNECT");
  EXPECT_EQ(reqs[0].target, "intake.invalid:8443");
}

TEST_F(HttpTest, LoopbackIsNeverProxied) {
  TestHttpServer proxy, intake;
  proxy.Handle(
      ".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("proxy", "text/plain"); });
  intake.Handle(
      "/x", [](const httplib::Request&, httplib::Response& res) { res.set_content("direct", "text/plain"); });
  ScopedEnv p("HTTP_PROXY", proxy.Url().c_str());
  ScopedEnv np("NO_PROXY", "");
  for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost")}) {
    auto resp = Do({.url = "http://" + host + ":" + std::to_string(intake.Port()) + "/x", .timeout = 5s});
    ASSERT_TRUE(resp) << host << ": " << resp.error().text();
    EXPECT_EQ(resp->body, "direct") << host;
  }
  EXPECT_TRUE(proxy.Requests().empty());
}

// Names under "localhost" reach 127.0.0.1 without asking any resolver, and the proxy decision does not
// count them as loopback: they let a test see on the wire whether an exchange went through the proxy.
std::string LocalName(const std::string& name, const TestHttpServer& server) {
  return "http://" + name + ".localhost:" + std::to_string(server.Port());
}

TEST_F(HttpTest, TheExchangeTakesExactlyTheDecidedProxy) {
  if (testsupport::UnderWine()) GTEST_SKIP() << kWineAsksTheNameServer;
  TestHttpServer proxy, intake;
  Answer(proxy, "proxy");
  Answer(intake, "direct");
  ScopedEnv p("HTTP_PROXY", proxy.Url().c_str());
  const std::string url = LocalName("intake", intake) + "/x";
  struct Case {
    const char* upper;  // NO_PROXY
    const char* lower;  // no_proxy
    bool proxied;
  } cases[] = {
      {"other.test", "intake.localhost", true},  // NO_PROXY is set: no_proxy is not consulted
      {"other.test", "*", true},
      {nullptr, "intake.localhost", false},
      {"intake.localhost", nullptr, false},
      {"intake.localhost", "other.test", false},
      {nullptr, nullptr, true},
  };
  size_t via_proxy = 0, direct = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.upper ? c.upper : "(unset)") + " / " + (c.lower ? c.lower : "(unset)"));
    ScopedEnv upper("NO_PROXY", c.upper), lower("no_proxy", c.lower);
    Request req{.url = url, .timeout = 5s};
    EXPECT_EQ(ProxyFor(req).has_value(), c.proxied);
    auto resp = Do(req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->body, c.proxied ? "proxy" : "direct");
    (c.proxied ? via_proxy : direct)++;
    EXPECT_EQ(proxy.Requests().size(), via_proxy);
    EXPECT_EQ(intake.Requests().size(), direct);
  }
  for (const auto& r : proxy.Requests()) EXPECT_EQ(r.target, url);
}

// The library quotes a proxy it cannot use, password and all; no error text may carry that password.
TEST_F(HttpTest, ErrorTextsShowNoPassword) {
  if (testsupport::UnderWine()) GTEST_SKIP() << kWineAsksTheNameServer;
  TestHttpServer intake;
  int gone_port;
  {
    TestHttpServer gone;
    gone_port = gone.Port();
  }
  const std::string gone_url = "http://user:Hunter2pw@127.0.0.1:" + std::to_string(gone_port) + "/x";
  struct Case {
    const char* proxy;
    std::string url;
    std::string shown;  // what the error text must quote instead
  } cases[] = {
      {"http://user:Hunter2pw@127.0.0.1:99999", LocalName("intake", intake) + "/x",
       "'http://user:********@127.0.0.1:99999'"},
      {"sock5://user:Hunter2pw@127.0.0.1:1080", LocalName("intake", intake) + "/x",
       "'sock5://user:********@127.0.0.1:1080'"},
      {"user:Hunter2pw@127.0.0.1:99999", LocalName("intake", intake) + "/x",
       "'user:********@127.0.0.1:99999'"},
      {"http://user:pass word@127.0.0.1:1", LocalName("intake", intake) + "/x",
       "'http://user:********@127.0.0.1:1'"},
      // Passwords with an unencoded "/", "?", "#" or "\\": the whole authority up to the "@" goes.
      {"http://user:Hunter2pw/x@127.0.0.1:3128", LocalName("intake", intake) + "/x",
       "Unsupported proxy syntax in 'http://********@127.0.0.1:3128'"},
      {"http://user:12/Hunter2pw@127.0.0.1:3128", LocalName("intake", intake) + "/x",
       "Unsupported proxy syntax in 'http://********@127.0.0.1:3128'"},
      {"http://user:Hunter2pw?x@127.0.0.1:3128", LocalName("intake", intake) + "/x",
       "Unsupported proxy syntax in 'http://********@127.0.0.1:3128'"},
      {"http://user:Hunter2pw#x@127.0.0.1:3128", LocalName("intake", intake) + "/x",
       "Unsupported proxy syntax in 'http://********@127.0.0.1:3128'"},
      {"user:Hunter2pw/x@127.0.0.1:3128", LocalName("intake", intake) + "/x",
       "Unsupported proxy syntax in '********@127.0.0.1:3128'"},
      {"http://user:Hunter2pw\\x@127.0.0.1:3128", LocalName("intake", intake) + "/x",
       "Unsupported proxy syntax in 'http://user:********@127.0.0.1:3128'"},
      {"http://us/er:Hunter2pw@127.0.0.1:3128", LocalName("intake", intake) + "/x",
       "Unsupported proxy syntax in 'http://********@127.0.0.1:3128'"},
      {"http://user:Hunter2pw@x/y@127.0.0.1:3128", LocalName("intake", intake) + "/x",
       "Unsupported proxy syntax in 'http://********@127.0.0.1:3128'"},
      {"http://user:Hunter2pw/x@127.0.0.1:3128/", LocalName("intake", intake) + "/x",
       "Unsupported proxy syntax in 'http://********@127.0.0.1:3128/'"},
      {nullptr, "http://user:Hunter2pw/x@127.0.0.1:" + std::to_string(gone_port) + "/x",
       "GET http://********@127.0.0.1:" + std::to_string(gone_port) + "/x: invalid port in URL"},
      {nullptr, gone_url, "GET http://user:********@127.0.0.1:" + std::to_string(gone_port) + "/x: "},
      {nullptr, "ftp://user:Hunter2pw@127.0.0.1/x",
       "GET ftp://user:********@127.0.0.1/x: not an http or https URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.proxy ? c.proxy : c.url);
    ScopedEnv p("HTTP_PROXY", c.proxy);
    auto resp = Do({.url = c.url, .timeout = 5s});
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().text().find("Hunter2pw"), std::string::npos) << resp.error().text();
    EXPECT_EQ(resp.error().text().find("pass word"), std::string::npos) << resp.error().text();
    EXPECT_NE(resp.error().text().find(c.shown), std::string::npos) << resp.error().text();
  }
  EXPECT_TRUE(intake.Requests().empty());
}

// A chain of redirects: "/hop/<n>" sends the client on with the status and Location of step n.
TEST_F(HttpTest, AGetFollowsRedirectsWhenAsked) {
  TestHttpServer server;
  std::string base = server.Url();
  server.Handle("/hop/1", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "/hop/2");  // relative to the server
    res.set_content("moved", "text/plain");
  });
  server.Handle("/hop/2", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "3?q=1");  // relative to the path
  });
  server.Handle("/hop/3", [base](const httplib::Request&, httplib::Response& res) {
    res.status = 303;
    res.set_header("Location", base + "/hop/4");  // absolute
  });
  server.Handle("/hop/4", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/hop/5");
  });
  server.Handle("/hop/5", [](const httplib::Request&, httplib::Response& res) {
    res.status = 308;
    res.set_header("Location", "/final");
  });
  server.Handle("/final", [](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Final", "yes");
    res.set_content("the archive", "application/octet-stream");
  });
  std::vector<int> heads;
  std::string streamed;
  auto resp = Do({.url = server.Url() + "/hop/1",
                  .headers = {{"X-Given", "1"}},
                  .timeout = 5s,
                  .maxRedirects = 10,
                  .readBodyIf =
                      [&](const Response& head) {
                        heads.push_back(head.status);
                        return true;
                      },
                  .onBody = [&](std::string_view piece) -> Status {
                    streamed += piece;
                    return {};
                  }});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->status, 200);
  EXPECT_EQ(resp->Header("X-Final"), "yes");
  EXPECT_EQ(heads, std::vector<int>{200});
  EXPECT_EQ(streamed, "the archive");
  auto reqs = server.Requests();
  std::vector<std::string> targets;
  std::set<int> ports;
  for (const auto& r : reqs) {
    targets.push_back(r.target);
    ports.insert(r.remotePort);
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.Header("X-Given"), "1") << r.target;  // the same server: the given fields go along
  }
  EXPECT_EQ(targets,
            (std::vector<std::string>{"/hop/1", "/hop/2", "/hop/3?q=1", "/hop/4", "/hop/5", "/final"}));
  EXPECT_EQ(ports.size(), reqs.size());  // every hop on its own connection
}

TEST_F(HttpTest, RedirectsThatAreNotFollowed) {
  TestHttpServer server, target;
  Answer(target, "elsewhere");
  const std::string location = target.Url() + "/x";
  server.Handle("/r", [location](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", location);
    res.set_content("redirect page", "text/html");
  });
  server.Handle("/no-location", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_content("no way on", "text/html");
  });
  struct Case {
    Request request;
    std::string body;
  } cases[] = {
      {{.method = "PUT", .url = server.Url() + "/r", .body = "{}", .timeout = 5s, .maxRedirects = 10},
       "redirect page"},
      {{.method = "POST", .url = server.Url() + "/r", .timeout = 5s, .maxRedirects = 10}, "redirect page"},
      {{.url = server.Url() + "/r", .timeout = 5s}, "redirect page"},
      {{.url = server.Url() + "/no-location", .timeout = 5s, .maxRedirects = 10}, "no way on"},
  };
  for (const auto& c : cases) {
    auto resp = Do(c.request);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->StatusText(), "302 Found") << c.request.method << " " << c.request.url;
    EXPECT_EQ(resp->body, c.body);
  }
  EXPECT_TRUE(target.Requests().empty());
}

TEST_F(HttpTest, ARedirectLoopStopsAfterTheLimit) {
  TestHttpServer server;
  server.Handle("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/loop");
  });
  for (int limit : {1, 10}) {
    const size_t before = server.Requests().size();
    auto resp = Do({.url = server.Url() + "/loop", .timeout = 5s, .maxRedirects = limit});
    ASSERT_FALSE(resp);
    EXPECT_EQ(resp.error().text(),
              "GET " + server.Url() + "/loop: stopped after " + std::to_string(limit) + " redirects");
    EXPECT_EQ(server.Requests().size() - before, static_cast<size_t>(limit + 1));
  }
}

TEST_F(HttpTest, ARedirectToWhereNoExchangeCanGoFails) {
  TestHttpServer server;
  server.Handle("/bad", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://[::1");
  });
  server.Handle("/ftp", [](const httplib::Request&, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "ftp://user:Hunter2pw@127.0.0.1/x");
  });
  struct Case {
    std::string path, error;
  } cases[] = {
      {"/bad", "GET " + server.Url() + "/bad: 302 Found with an unusable Location \"http://[::1\""},
      {"/ftp", "GET ftp://user:********@127.0.0.1/x: not an http or https URL"},
  };
  for (const auto& c : cases) {
    auto resp = Do({.url = server.Url() + c.path, .timeout = 5s, .maxRedirects = 10});
    ASSERT_FALSE(resp) << c.path;
    EXPECT_EQ(resp.error().text(), c.error);
  }
}

// Every hop gets its own proxy decision: the loopback server is reached directly, the name it redirects
// to goes through the proxy, and the given header fields stay with the server they were meant for.
TEST_F(HttpTest, EveryHopHasItsOwnProxyDecision) {
  if (testsupport::UnderWine()) GTEST_SKIP() << kWineAsksTheNameServer;
  TestHttpServer proxy, server;
  Answer(proxy, "via proxy");
  const std::string elsewhere = LocalName("downloads", server) + "/m.tgz";
  server.Handle("/start", [elsewhere](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", elsewhere);
  });
  ScopedEnv p("HTTP_PROXY", proxy.Url().c_str());
  auto resp =
      Do({.url = server.Url() + "/start", .headers = {{"X-Given", "1"}}, .timeout = 5s, .maxRedirects = 10});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->body, "via proxy");
  ASSERT_EQ(server.Requests().size(), 1u);
  auto via = proxy.Requests();
  ASSERT_EQ(via.size(), 1u);
  EXPECT_EQ(via[0].target, elsewhere);
  EXPECT_FALSE(via[0].Has("X-Given"));
}

// The hops share the one time limit, as the request's clock tells: here the first hop's server moves
// the clock on while it answers. A next hop that stalls gets only what is left; once nothing is left,
// the next hop is not even asked, though its server would answer at once.
TEST_F(HttpTest, RedirectsShareTheTimeLimit) {
  const struct {
    std::chrono::milliseconds used;  // by the first hop
    const char* next;                // where it redirects to
    bool ok;
  } cases[] = {
      {600ms, "/fast", true}, {900ms, "/stall", false}, {1000ms, "/fast", false}, {1500ms, "/fast", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.used.count());
    auto clock = std::make_shared<testsupport::FakeClock>();
    TestHttpServer server;
    server.Handle("/slow", [&](const httplib::Request&, httplib::Response& res) {
      clock->Advance(c.used);
      res.status = 302;
      res.set_header("Location", c.next);
    });
    server.Handle("/fast", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("fast", "text/plain");
    });
    server.Handle("/stall", [&server](const httplib::Request&, httplib::Response&) { server.Stall(); });
    const auto start = std::chrono::steady_clock::now();
    auto resp = Do({.url = server.Url() + "/slow", .timeout = 1000ms, .maxRedirects = 10, .clock = clock});
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.ok) {
      ASSERT_TRUE(resp) << resp.error().text();
      EXPECT_EQ(resp->body, "fast");
      EXPECT_EQ(server.Requests().size(), 2u);
      continue;
    }
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(ErrorKind::kTimeout)) << resp.error().text();
    EXPECT_EQ(resp.error().text(),
              "GET " + server.Url() + c.next + ": timed out after 1s awaiting the response headers");
    if (std::string_view(c.next) == "/stall") {
      // 100 ms were left; a fresh limit would have waited the whole second.
      EXPECT_LT(took, 1000ms);
    } else {
      EXPECT_EQ(server.Requests().size(), 1u) << "no time was left to ask";
    }
  }
}

}  // namespace
}  // namespace corvantis::http
