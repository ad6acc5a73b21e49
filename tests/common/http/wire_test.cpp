// Responses on the wire as our client reads them: body framings, interim heads, limits on what a server
// may send, and what a proxy is told. Scripted replies come from RawHttpServer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/http/http.h"
#include "support/http_server.h"

namespace corvantis::http {
namespace {

using testsupport::RawHttpServer;
using testsupport::ScopedEnv;
using namespace std::chrono_literals;

class WireTest : public ::testing::Test {
 protected:
  ScopedEnv env_[6] = {{"HTTP_PROXY", nullptr},  {"http_proxy", nullptr}, {"HTTPS_PROXY", nullptr},
                       {"https_proxy", nullptr}, {"NO_PROXY", nullptr},   {"no_proxy", nullptr}};
};

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  return s;
}

std::string Hex(size_t n) {
  char buf[32];
  snprintf(buf, sizeof buf, "%zx", n);
  return buf;
}

TEST_F(WireTest, BodiesAsTheResponseFramesThem) {
  // Larger than one read of the client, so the chunk arrives in several pieces.
  const std::string big = Pattern(200 * 1024);
  struct Case {
    const char* name;
    std::string method;
    std::string response;
    int status;
    std::string body;       // what arrived
    std::string bodyError;  // "" = the body arrived whole
  } cases[] = {
      {"content length", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", 200, "hello", ""},
      {"until the connection closes", "GET", "HTTP/1.1 200 OK\r\nX-A: 1\r\n\r\nall of it", 200, "all of it",
       ""},
      {"chunked, with extensions and trailer fields", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
       "5;name=value\r\nhello\r\n1\r\n \r\nA\r\nchunked!!!\r\n" +
           Hex(big.size()) + "\r\n" + big + "\r\n0\r\nX-Checksum: abc\r\nX-More: 1\r\n\r\n",
       200, "hello chunked!!!" + big, ""},
      {"chunked, upper-case size and coding", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, CHUNKED\r\n\r\nB\r\nhello world\r\n0\r\n\r\n", 200,
       "hello world", ""},
      {"interim heads before the real one", "PUT",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 102 Processing\r\nX-A: 1\r\n\r\n"
       "HTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       201, "ok", ""},
      {"no body after 204", "GET", "HTTP/1.1 204 No Content\r\nContent-Length: 7\r\n\r\n", 204, "", ""},
      {"no body after 304", "GET", "HTTP/1.1 304 Not Modified\r\nContent-Length: 7\r\n\r\n", 304, "", ""},
      {"no body for HEAD", "HEAD", "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\n", 200, "", ""},
      {"cut short", "GET", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nthe first", 200, "the first",
       "the connection closed with 91 bytes of the body still to come"},
      {"chunked, cut short", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n10\r\nabc", 200, "helloabc",
       "the connection closed with 13 bytes of the body still to come"},
      {"chunked, no last chunk", "GET", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
       200, "hello", "the connection closed in the middle of the chunked body"},
      {"chunked, bad size", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n", 200, "",
       "invalid chunk size in the response"},
      {"chunked, size line too long", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(8000, 'x') + "\r\nhello\r\n",
       200, "", "chunk size line in the response too long"},
      {"chunked, chunk longer than its size", "GET",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhello\r\n0\r\n\r\n", 200, "he",
       "invalid chunk end in the response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer raw(c.response);
    const std::string url = raw.Url() + "/x";
    for (bool streamed : {false, true}) {
      std::string pieces;
      Request req{.method = c.method, .url = url, .timeout = 5s};
      if (streamed) {
        req.onBody = [&](std::string_view piece) -> Status {
          pieces.append(piece);
          return {};
        };
      }
      auto resp = Do(req);
      ASSERT_TRUE(resp) << resp.error().text();
      EXPECT_EQ(resp->status, c.status);
      EXPECT_TRUE((streamed ? pieces : resp->body) == c.body)
          << (streamed ? pieces : resp->body).substr(0, 80);
      if (c.bodyError.empty()) {
        EXPECT_TRUE(resp->bodyStatus) << resp->bodyStatus.error().text();
      } else {
        ASSERT_FALSE(resp->bodyStatus);
        EXPECT_TRUE(resp->bodyStatus.error().Is(ErrorKind::kGeneric));
        EXPECT_EQ(resp->bodyStatus.error().text(), c.method + " " + url + ": " + c.bodyError);
      }
    }
  }
}

TEST_F(WireTest, HeadsThatAreRefused) {
  std::string many_fields = "HTTP/1.1 200 OK\r\n";
  for (int i = 0; i < 201; ++i) many_fields += "X-F" + std::to_string(i) + ": v\r\n";
  struct Case {
    const char* name;
    std::string response;
    std::string error;
  } cases[] = {
      {"head too large", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(70 * 1024, 'v') + "\r\n\r\n",
       "response head too large"},
      {"too many fields", many_fields + "\r\n", "response head too large"},
      {"no status line", "SSH-2.0-OpenSSH\r\n\r\n", "the response is not HTTP/1 (no status line)"},
      {"status not three digits", "HTTP/1.1 20 OK\r\n\r\n", "the response is not HTTP/1 (no status line)"},
      {"nothing at all", "", "the server closed the connection without a response"},
      {"head cut short", "HTTP/1.1 200 OK\r\nContent-Le",
       "the connection closed in the middle of the response head"},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: 5x\r\n\r\nhello",
       "invalid Content-Length \"5x\" in the response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer raw(c.response);
    auto resp = Do({.url = raw.Url() + "/x", .timeout = 5s});
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(ErrorKind::kGeneric));
    EXPECT_EQ(resp.error().text(), "GET " + raw.Url() + "/x: " + c.error);
  }
}

std::vector<std::string> Lines(const std::string& head) {
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < head.size();) {
    size_t end = head.find("\r\n", pos);
    lines.push_back(head.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

// The proxy's credentials travel percent-decoded as Basic credentials, in the forwarded request for
// http and in the CONNECT request for https, and never appear in an error text.
TEST_F(WireTest, ProxyCredentials) {
  // base64("us er:p@ss:w0rd")
  const std::string credentials = "Proxy-Authorization: Basic dXMgZXI6cEBzczp3MHJk";
  struct Case {
    const char* variable;
    std::string url;
    std::string reply;
    std::vector<std::string> head;
    std::string error;  // "" = the exchange succeeds
  } cases[] = {
      {"HTTP_PROXY",
       "http://intake.invalid/x",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       {"GET http://intake.invalid/x HTTP/1.1", "Host: intake.invalid", credentials, "Accept: */*"},
       ""},
      {"HTTPS_PROXY",
       "https://intake.invalid/x",
       "HTTP/1.1 407 Proxy Authentication Required\r\n\r\n",
       {"CONNECT intake.invalid:443 HTTP/1.1", "Host: intake.invalid:443", credentials},
       "GET https://intake.invalid/x: CONNECT tunnel failed, response 407"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable);
    RawHttpServer proxy(c.reply);
    const std::string proxy_url = "http://us%20er:p%40ss%3Aw0rd@127.0.0.1:" + std::to_string(proxy.Port());
    ScopedEnv p(c.variable, proxy_url.c_str());
    auto resp = Do({.url = c.url, .timeout = 5s});
    if (c.error.empty()) {
      ASSERT_TRUE(resp) << resp.error().text();
      EXPECT_EQ(resp->body, "ok");
    } else {
      ASSERT_FALSE(resp);
      EXPECT_EQ(resp.error().text(), c.error);
    }
    ASSERT_EQ(proxy.Heads().size(), 1u);
    EXPECT_EQ(Lines(proxy.Heads()[0]), c.head);
  }
}

}  // namespace
}  // namespace corvantis::http
