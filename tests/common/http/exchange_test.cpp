// The exchange against servers of fixed bytes (support/raw_http_server.h), which every platform has: the
// request on the wire, the status line, time-outs, cancelling, refused connections and requests that
// cannot be made.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/http/http.h"
#include "common/sync/signal.h"
#include "support/raw_http_server.h"
#include "support/scoped_env.h"

namespace corvantis::http {
namespace {

using testsupport::ScopedEnv;
using namespace std::chrono_literals;

// No proxy variable of the machine running the tests may leak into an exchange.
class ExchangeTest : public ::testing::Test {
 protected:
  // Each of the six proxy variables, in both spellings, is set to nullptr for the fixture's
  // lifetime. This makes every exchange connect straight to the local server.
  ScopedEnv env_[6] = {{"HTTP_PROXY", nullptr},  {"http_proxy", nullptr}, {"HTTPS_PROXY", nullptr},
                       {"https_proxy", nullptr}, {"NO_PROXY", nullptr},   {"no_proxy", nullptr}};
};

TEST_F(ExchangeTest, HeaderFieldsGoOnTheWireAsGiven) {
  // The server answers with these fixed bytes and records each request's head and body for the
  // checks below.
  testsupport::RawHttpServer raw("HTTP/1.1 201 Created\r\nVexa-Auth: tok\r\nContent-Length: 2\r\n\r\nok");
  // Vexa-Auth is given an empty value to check how an empty field is written.
  auto resp = Do({.method = "PUT",
                  .url = raw.Url() + "/accounts/acc/agents/checkin",
                  .headers = {{"Accept", "application/json, text/json"},
                              {"Connection", "close"},
                              {"Content-Type", "application/json"},
                              {"User-Agent", "Corvantis/1.0.0.7"},
                              {"Vexa-Auth", ""}},
                  .body = R"({"apiKey":"k"})",
                  .timeout = 5s});
  ASSERT_TRUE(resp) << resp.error().text();
  EXPECT_EQ(resp->StatusText(), "201 Created");
  // Response header lookup ignores case: "vexa-auth" finds the Vexa-Auth field.
  EXPECT_EQ(resp->Header("vexa-auth"), "tok");
  EXPECT_EQ(resp->body, "ok");
  ASSERT_EQ(raw.Heads().size(), 1u);
  EXPECT_EQ(raw.Bodies().at(0), R"({"apiKey":"k"})");
  auto lines = testsupport::HeadLines(raw.Heads()[0]);
  // The request line comes first, then Host with the server's port, then the fields in the order
  // given. Content-Length comes last, and 14 is the length of {"apiKey":"k"}.
  EXPECT_EQ(lines, (std::vector<std::string> {
              "PUT /accounts/acc/agents/checkin HTTP/1.1", "Host: 127.0.0.1:" + std::to_string(raw.Port()),
                  "Accept: application/json, text/json", "Connection: close",
                  "Content-Type: application/json", "User-Agent: Corvantis/1.0.0.7",
#if defined(_WIN32)
                  "Vexa-Auth: ",  // WinHTTP writes every field as "name: value"
#else
                       "Vexa-Auth:",
#endif
                  "Content-Length: 14",
            }));
}

// StatusText uses the reason phrase as sent. Without one it uses the standard phrase for a known
// code (503 gives Service Unavailable). For an unknown code such as 599 it gives the bare number,
// and a trailing space is dropped.
TEST_F(ExchangeTest, ReasonPhraseAsSentOrTheStandardOne) {
  struct Case {
    std::string statusLine;
    int status;
    std::string text;
  } cases[] = {
      {"HTTP/1.1 500 Internal Server Error", 500, "500 Internal Server Error"},
      {"HTTP/1.1 500 Kaput Today", 500, "500 Kaput Today"},
      {"HTTP/1.1 503", 503, "503 Service Unavailable"},
      {"HTTP/1.1 599 ", 599, "599"},
      {"HTTP/1.0 404 Nope", 404, "404 Nope"},
  };
  bool leftOut = false;
  for (const auto& c : cases) {
#if defined(_WIN32)
    // Wine's WinHTTP refuses a status line that ends at its code (12152, an invalid response).
    if (c.statusLine.size() == std::string_view("HTTP/1.1 503").size()) {
      leftOut = true;
      continue;
    }
#endif
    testsupport::RawHttpServer raw(c.statusLine + "\r\nContent-Length: 0\r\n\r\n");
    auto resp = Do({.url = raw.Url() + "/", .timeout = 5s});
    ASSERT_TRUE(resp) << c.statusLine << ": " << resp.error().text();
    EXPECT_EQ(resp->status, c.status) << c.statusLine;
    EXPECT_EQ(resp->StatusText(), c.text) << c.statusLine;
  }
  // The skip is reported only after the loop so that every other case has already been checked.
  if (leftOut) GTEST_SKIP() << "Wine: WinHTTP refuses a status line without a reason phrase";
}

TEST_F(ExchangeTest, NoFieldsBeyondTheLibraryMinimum) {
  testsupport::RawHttpServer raw;
  ASSERT_TRUE(
      Do({.method = "POST", .url = raw.Url() + "/x", .body = std::string(2 << 20, 'b'), .timeout = 10s}));
  ASSERT_TRUE(Do({.url = raw.Url() + "/y", .timeout = 5s}));
  auto heads = raw.Heads();
  ASSERT_EQ(heads.size(), 2u);
  EXPECT_EQ(testsupport::HeadLines(heads[0]),
            (std::vector<std::string>{"POST /x HTTP/1.1", "Host: 127.0.0.1:" + std::to_string(raw.Port()),
                                      "Accept: */*", "Content-Length: 2097152"}));
  EXPECT_EQ(raw.Bodies()[0].size(), 2u << 20);
  EXPECT_EQ(testsupport::HeadLines(heads[1]),
            (std::vector<std::string>{"GET /y HTTP/1.1", "Host: 127.0.0.1:" + std::to_string(raw.Port()),
                                      "Accept: */*"}));
}

TEST_F(ExchangeTest, TimeOutBeforeTheHeadFailsTheExchange) {
  // The server holds the connection open and never answers, so only the 300ms limit can end the
  // exchange.
  testsupport::RawHttpServer server("", /*hold=*/true);  // takes the request and never answers
  auto start = std::chrono::steady_clock::now();
  auto resp = Do({.method = "PUT", .url = server.Url() + "/slow", .body = "{}", .timeout = 300ms});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrorKind::kTimeout)) << resp.error().text();
  EXPECT_EQ(resp.error().text(),
            "PUT " + server.Url() + "/slow: timed out after 300ms awaiting the response headers");
  // The call must take at least the limit, and the 5 s bound shows it did not wait for anything
  // longer.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

// A raised cancel signal ends an exchange within a moment, before the head or in the middle of the
// body, however long its time limit; raised before the call, nothing is sent at all.
TEST_F(ExchangeTest, CancelEndsTheExchangeAtOnce) {
  struct Case {
    const char* name;
    std::string response;  // then the server holds the connection open
    bool headArrives;
  } cases[] = {
      {"the head never comes", "", false},
      {"the body stops coming", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::RawHttpServer server(c.response, /*hold=*/true);
    const std::string url = server.Url() + "/x";
    sync::Signal cancel;
    std::thread stopper([&] {
      // WaitForAnswers means the request reached the server and its fixed bytes went out. Only
      // then is the signal raised, so the cancel lands while the head or the body is still
      // awaited.
      ASSERT_TRUE(server.WaitForAnswers(1, 5s));
      cancel.Raise();
    });
    const auto start = std::chrono::steady_clock::now();
    auto resp = Do({.url = url, .timeout = 60s, .cancel = &cancel});
    const auto took = std::chrono::steady_clock::now() - start;
    stopper.join();
    // The limit is 60s, so returning within 1 s shows that the signal, not the limit, ended the
    // exchange.
    EXPECT_LT(took, 1s);
    const std::string want = "GET " + url + ": the exchange was cancelled";
    if (!c.headArrives) {
      ASSERT_FALSE(resp);
      EXPECT_TRUE(resp.error().Is(ErrorKind::kCancelled));
      EXPECT_EQ(resp.error().text(), want);
    } else {
      // Once the head has arrived, the exchange succeeds. The partial body "abc" of the announced
      // 100 bytes is kept, and the cancellation is reported in bodyStatus instead.
      ASSERT_TRUE(resp) << resp.error().text();
      EXPECT_EQ(resp->body, "abc");
      ASSERT_FALSE(resp->bodyStatus);
      EXPECT_TRUE(resp->bodyStatus.error().Is(ErrorKind::kCancelled));
      EXPECT_EQ(resp->bodyStatus.error().text(), want);
    }
  }

  testsupport::RawHttpServer untouched;
  sync::Signal raised;
  raised.Raise();
  auto resp = Do({.url = untouched.Url() + "/x", .timeout = 5s, .cancel = &raised});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrorKind::kCancelled));
  // With the signal raised before the call, no request reaches the server within 100ms.
  EXPECT_FALSE(untouched.WaitForAnswers(1, 100ms));
}

TEST_F(ExchangeTest, RefusedConnectionIsNotATimeOut) {
  int port;
  {
    // The server closes when this scope ends, leaving its port with nothing listening on it.
    testsupport::RawHttpServer gone;
    port = gone.Port();
  }
  auto resp = Do({.url = "http://127.0.0.1:" + std::to_string(port) + "/x", .timeout = 5s});
  ASSERT_FALSE(resp);
  // The failure is of the generic kind, not kTimeout. Its text starts with the method and URL,
  // like every exchange error here.
  EXPECT_TRUE(resp.error().Is(ErrorKind::kGeneric)) << resp.error().text();
  EXPECT_TRUE(resp.error().text().starts_with("GET http://127.0.0.1:" + std::to_string(port) + "/x: "))
      << resp.error().text();
}

// Each request fails without a reply, with the method (GET when none is given), the URL and the
// reason. These are checks on the URL, the header fields, the time limit and the port, not
// connection failures to port 1. Header fields are refused when a value holds CR LF or a name
// holds a space.
TEST_F(ExchangeTest, RequestsThatCannotBeMade) {
  struct Case {
    Request request;
    std::string error;
  } cases[] = {
      {{.url = "not a url"}, "GET not a url: not an http or https URL"},
      {{.url = "ftp://127.0.0.1/x"}, "GET ftp://127.0.0.1/x: not an http or https URL"},
      {{.url = "http://127.0.0.1:1/x", .headers = {{"X-A", "v\r\nInjected: 1"}}},
       "GET http://127.0.0.1:1/x: invalid header field \"X-A\""},
      {{.url = "http://127.0.0.1:1/x", .headers = {{"Bad Name", "v"}}},
       "GET http://127.0.0.1:1/x: invalid header field \"Bad Name\""},
      {{.url = "http://127.0.0.1:1/x", .timeout = 0ms},
       "GET http://127.0.0.1:1/x: the time limit must be positive"},
      {{.url = "http://127.0.0.1:0/x"}, "GET http://127.0.0.1:0/x: invalid port in URL"},
      {{.url = "https://127.0.0.1:0/x"}, "GET https://127.0.0.1:0/x: invalid port in URL"},
  };
  for (const auto& c : cases) {
    auto resp = Do(c.request);
    ASSERT_FALSE(resp) << c.error;
    EXPECT_EQ(resp.error().text(), c.error);
  }
}

}  // namespace
}  // namespace corvantis::http
