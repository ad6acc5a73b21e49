// Responses on the wire as our client reads them: body framings, interim heads, limits on what a server
// may send, and what a proxy is told. Scripted replies come from RawHttpServer.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/http/http.h"
#include "common/http/transport.h"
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
    EXPECT_EQ(testsupport::HeadLines(proxy.Heads()[0]), c.head);
  }
}

// A proxy that opens real tunnels, to one server on 127.0.0.1 whatever the CONNECT request names: it
// records the CONNECT head, answers 200 and then relays bytes both ways until either side closes.
class TunnelProxy {
 public:
  explicit TunnelProxy(int targetPort) : targetPort_(targetPort) {
    listenFd_ = testsupport::ListenOnLoopback(4, port_, "tunnel proxy");
    if (pipe2(wake_, O_CLOEXEC) != 0) throw std::runtime_error("tunnel proxy cannot make its wake-up pipe");
    thread_ = std::thread([this] { Serve(); });
  }
  ~TunnelProxy() {
    (void)!write(wake_[1], "x", 1);
    thread_.join();
    close(listenFd_);
    close(wake_[0]);
    close(wake_[1]);
  }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Heads() const {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  // Waits for `fd` to be readable: false when the proxy is being destroyed.
  bool Readable(int fd) {
    pollfd p[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    while (poll(p, 2, -1) < 0) {
    }
    return p[1].revents == 0;
  }

  void Serve() {
    while (Readable(listenFd_)) {
      int client = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string head;
      char buf[16384];
      while (head.find("\r\n\r\n") == std::string::npos && Readable(client)) {
        ssize_t n = read(client, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        heads_.push_back(head.substr(0, head.find("\r\n\r\n") + 2));
      }
      int server = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in addr{};
      addr.sin_family = AF_INET;
      addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      addr.sin_port = htons(static_cast<uint16_t>(targetPort_));
      if (connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        const std::string ok = "HTTP/1.1 200 Connection established\r\n\r\n";
        (void)!write(client, ok.data(), ok.size());
        Relay(client, server);
      }
      close(server);
      close(client);
    }
  }

  void Relay(int a, int b) {
    char buf[16384];
    for (;;) {
      pollfd p[3] = {{a, POLLIN, 0}, {b, POLLIN, 0}, {wake_[0], POLLIN, 0}};
      if (poll(p, 3, -1) < 0) continue;
      if (p[2].revents != 0) return;
      for (int i = 0; i < 2; ++i) {
        if (p[i].revents == 0) continue;
        ssize_t n = read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) return;
      }
    }
  }

  int targetPort_;
  int listenFd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;  // guarded by mu_
};

// TLS runs end to end through the tunnel and checks the name of the server the URL names, not the
// proxy's: the test certificate is made for 127.0.0.1 and "localhost", so a name under "localhost"
// (proxied, where those two never are) is refused by the client after a real handshake over the tunnel.
TEST_F(WireTest, HttpsThroughATunnelChecksTheServersName) {
  testsupport::TestHttpServer server(testsupport::TestHttpServer::Scheme::kHttps);
  TunnelProxy proxy(server.Port());
  ScopedEnv p("HTTPS_PROXY", proxy.Url().c_str());
  const std::string target = "intake.localhost:" + std::to_string(server.Port());
  auto resp =
      Do({.url = "https://" + target + "/x", .timeout = 5s, .caFile = testsupport::TestHttpServer::CaFile()});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(ErrorKind::kGeneric));
  EXPECT_EQ(resp.error().text(),
            "GET https://" + target + "/x: TLS handshake: certificate verify failed: hostname mismatch");
  EXPECT_EQ(proxy.Heads(),
            std::vector<std::string>{"CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n"});
  EXPECT_TRUE(server.Requests().empty());
}

// Replies RFC 9112 forbids a client to accept, each refused with its own text; beside them the nearby
// forms that stay accepted, so that the refusals do not reach further than they should.
// The reader's buffer starts small and grows while a source keeps filling it: whatever the size of the
// pieces a source hands over and however much a reader keeps at hand, every byte comes out once, in
// order.
TEST(InputTest, EveryByteComesOutOnceWhateverThePiecesAndWhatIsKeptAtHand) {
  class Pieces : public ByteSource {
   public:
    Pieces(std::string_view data, size_t piece) : data_(data), piece_(piece) {}
    std::expected<size_t, Error> ReadSome(char* buf, size_t size) override {
      const size_t n = std::min({size, piece_, data_.size()});
      std::copy_n(data_.data(), n, buf);
      data_.remove_prefix(n);
      return n;
    }

   private:
    std::string_view data_;
    size_t piece_;
  };
  const std::string data = Pattern(300 * 1024);
  for (size_t piece : {size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, Input::kReadSize,
                       Input::kCapacity, data.size()}) {
    // What the reader leaves at hand before asking for more: nothing, a line's worth, a head's worth,
    // and the most the buffer promises room beside.
    for (size_t keep : {size_t{0}, size_t{100}, size_t{5000}, Input::kCapacity - Input::kReadSize - 1}) {
      const std::string_view source = piece == 1 ? std::string_view(data).substr(0, 70 * 1024) : data;
      Pieces pieces(source, piece);
      Input in(pieces);
      std::string out;
      for (;;) {
        auto more = in.More();
        ASSERT_TRUE(more) << more.error().text();
        std::string_view at_hand = in.Available();
        if (!*more) {
          out.append(at_hand);
          break;
        }
        const size_t take = at_hand.size() > keep ? at_hand.size() - keep : 0;
        out.append(at_hand.substr(0, take));
        in.Consume(take);
      }
      ASSERT_EQ(out.size(), source.size()) << "piece " << piece << " keep " << keep;
      EXPECT_TRUE(out == source) << "piece " << piece << " keep " << keep;
    }
  }
}

TEST_F(WireTest, FramingTheClientRefuses) {
  const std::string nul(1, '\0');
  struct Case {
    const char* name;
    std::string response;
    std::string error;      // "" = a response arrives
    int status;             // of that response
    std::string body;       // what arrived
    std::string bodyError;  // "" = the body arrived whole
  } cases[] = {
      {"two different lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
       "conflicting Content-Length fields in the response", 0, "", ""},
      {"the same length twice", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\ncontent-length: 5\r\n\r\nhello", "",
       200, "hello", ""},
      {"blank before the colon", "HTTP/1.1 200 OK\r\nContent-Length : 5\r\n\r\nhello",
       "invalid header field name in the response", 0, "", ""},
      {"tab before the colon", "HTTP/1.1 200 OK\r\nX-A\t: 1\r\n\r\n",
       "invalid header field name in the response", 0, "", ""},
      {"empty field name", "HTTP/1.1 200 OK\r\n: 1\r\n\r\n", "invalid header field name in the response", 0,
       "", ""},
      {"line without a colon", "HTTP/1.1 200 OK\r\nX-Broken\r\nContent-Length: 0\r\n\r\n",
       "header line without a colon in the response", 0, "", ""},
      {"folded first field", "HTTP/1.1 200 OK\r\n X-A: 1\r\nContent-Length: 0\r\n\r\n",
       "folded first header line in the response", 0, "", ""},
      {"folded later field", "HTTP/1.1 200 OK\r\nX-A: 1\r\n  2\r\nContent-Length: 2\r\n\r\nok", "", 200, "ok",
       ""},
      {"version 1.2", "HTTP/1.2 200 OK\r\nContent-Length: 0\r\n\r\n",
       "unsupported HTTP version in the response", 0, "", ""},
      {"version 2", "HTTP/2 200\r\n\r\n", "unsupported HTTP version in the response", 0, "", ""},
      {"version 1.10", "HTTP/1.10 200 OK\r\n\r\n", "unsupported HTTP version in the response", 0, "", ""},
      {"version 1.0", "HTTP/1.0 200 OK\r\nContent-Length: 2\r\n\r\nok", "", 200, "ok", ""},
      {"status below 100", "HTTP/1.1 099 Low\r\n\r\n", "invalid status code 099 in the response", 0, "", ""},
      {"status above 599", "HTTP/1.1 600 High\r\n\r\n", "invalid status code 600 in the response", 0, "", ""},
      {"status 599", "HTTP/1.1 599 Edge\r\nContent-Length: 0\r\n\r\n", "", 599, "", ""},
      {"101 is final", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nHTTP/1.1 200 OK\r\n\r\nlater",
       "", 101, "", ""},
      {"bare CR in a value", "HTTP/1.1 200 OK\r\nVexa-Auth: tok\ren\r\nContent-Length: 0\r\n\r\n",
       "invalid character in a header field of the response", 0, "", ""},
      {"NUL in a value", "HTTP/1.1 200 OK\r\nVexa-Auth: tok" + nul + "en\r\nContent-Length: 0\r\n\r\n",
       "invalid character in a header field of the response", 0, "", ""},
      {"escape in a value", "HTTP/1.1 200 OK\r\nX-A: \x1b[2J\r\nContent-Length: 0\r\n\r\n",
       "invalid character in a header field of the response", 0, "", ""},
      {"DEL in a name", "HTTP/1.1 200 OK\r\nX-\x7f: 1\r\nContent-Length: 0\r\n\r\n",
       "invalid character in a header field of the response", 0, "", ""},
      {"tab in a value", "HTTP/1.1 200 OK\r\nX-A: a\tb\r\nContent-Length: 2\r\n\r\nok", "", 200, "ok", ""},
      {"blank before a chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n 5\r\nhello\r\n0\r\n\r\n", "", 200, "",
       "invalid chunk size in the response"},
      {"blank after a chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5 \r\nhello\r\n0\r\n\r\n", "", 200, "",
       "invalid chunk size in the response"},
      {"tab after a chunk size",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\t\r\nhello\r\n0\r\n\r\n", "", 200, "",
       "invalid chunk size in the response"},
      {"blank before a chunk extension",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5 ;a=b\r\nhello\r\n0\r\n\r\n", "", 200, "hello",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer raw(c.response);
    const std::string url = raw.Url() + "/x";
    auto resp = Do({.url = url, .timeout = 5s});
    if (!c.error.empty()) {
      ASSERT_FALSE(resp);
      EXPECT_TRUE(resp.error().Is(ErrorKind::kGeneric));
      EXPECT_EQ(resp.error().text(), "GET " + url + ": " + c.error);
      continue;
    }
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, c.status);
    EXPECT_EQ(resp->body, c.body);
    if (c.bodyError.empty()) {
      EXPECT_TRUE(resp->bodyStatus) << resp->bodyStatus.error().text();
    } else {
      ASSERT_FALSE(resp->bodyStatus);
      EXPECT_EQ(resp->bodyStatus.error().text(), "GET " + url + ": " + c.bodyError);
    }
  }
}

// A body never grows past the request's bound, whatever its framing, collected or streamed; a length
// beyond it is refused before a byte of the body is read.
TEST_F(WireTest, BodiesStopAtTheirBound) {
  const std::string ten(10, 'a');
  struct Case {
    const char* name;
    std::string response;
    bool tooLarge;
  } cases[] = {
      {"length at the bound", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + ten, false},
      {"length beyond the bound", "HTTP/1.1 200 OK\r\nContent-Length: 11\r\n\r\n" + ten + "b", true},
      {"chunks up to the bound",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\naaaaa\r\n5\r\naaaaa\r\n0\r\n\r\n", false},
      {"chunks beyond the bound",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n6\r\naaaaaa\r\n6\r\naaaaaa\r\n0\r\n\r\n", true},
      {"until the close, at the bound", "HTTP/1.1 200 OK\r\n\r\n" + ten, false},
      {"until the close, beyond the bound", "HTTP/1.1 200 OK\r\n\r\n" + ten + "b", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpServer raw(c.response);
    const std::string url = raw.Url() + "/x";
    for (bool streamed : {false, true}) {
      std::string pieces;
      Request req{.url = url, .timeout = 5s, .bodyLimit = 10};
      if (streamed) {
        req.onBody = [&](std::string_view piece) -> Status {
          pieces.append(piece);
          return {};
        };
      }
      auto resp = Do(req);
      ASSERT_TRUE(resp) << resp.error().text();
      const std::string& got = streamed ? pieces : resp->body;
      EXPECT_LE(got.size(), 10u);
      if (!c.tooLarge) {
        EXPECT_TRUE(resp->bodyStatus) << resp->bodyStatus.error().text();
        EXPECT_EQ(got, ten);
        continue;
      }
      ASSERT_FALSE(resp->bodyStatus);
      EXPECT_TRUE(resp->bodyStatus.error().Is(ErrorKind::kTooLarge));
      EXPECT_EQ(resp->bodyStatus.error().text(),
                "GET " + url + ": the response body is larger than 10 bytes");
    }
  }
}

// One TLS connection on 127.0.0.1 with the test certificate: reads a request head, writes `response`
// and closes, with the TLS close_notify or without it (as a peer that was cut off, or an attacker who
// cuts the stream, would).
class OneTlsReply {
 public:
  OneTlsReply(std::string response, bool closeNotify) {
    listenFd_ = testsupport::ListenOnLoopback(1, port_, "TLS test server");
    thread_ =
        std::thread([this, response = std::move(response), closeNotify] { Serve(response, closeNotify); });
  }
  ~OneTlsReply() {
    thread_.join();
    close(listenFd_);
  }
  std::string Url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  void Serve(const std::string& response, bool closeNotify) {
    pollfd p{listenFd_, POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return;
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, testsupport::TestHttpServer::CaFile().c_str());
    SSL_CTX_use_PrivateKey_file(ctx, testsupport::TestHttpServer::KeyFile().c_str(), SSL_FILETYPE_PEM);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      SSL_write(ssl, response.data(), static_cast<int>(response.size()));
      if (closeNotify) SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    close(fd);
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
};

// Over TLS a body that runs until the close is whole only when the close_notify says so; a body with a
// length or chunks ends where its framing says and needs none.
TEST_F(WireTest, TlsBodiesAndTheCloseNotify) {
  struct Case {
    const char* name;
    std::string response;
    bool closeNotify;
    std::string bodyError;  // "" = the body arrived whole
  } cases[] = {
      {"length, no close_notify", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", false, ""},
      {"chunks, no close_notify",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", false, ""},
      {"until the close, with close_notify", "HTTP/1.1 200 OK\r\n\r\nhello", true, ""},
      {"until the close, no close_notify", "HTTP/1.1 200 OK\r\n\r\nhello", false,
       "receive: the TLS stream ended without close_notify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneTlsReply server(c.response, c.closeNotify);
    auto resp = Do({.url = server.Url(), .timeout = 5s, .caFile = testsupport::TestHttpServer::CaFile()});
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->body, "hello");
    if (c.bodyError.empty()) {
      EXPECT_TRUE(resp->bodyStatus) << resp->bodyStatus.error().text();
    } else {
      ASSERT_FALSE(resp->bodyStatus);
      EXPECT_EQ(resp->bodyStatus.error().text(), "GET " + server.Url() + ": " + c.bodyError);
    }
  }
}

}  // namespace
}  // namespace corvantis::http
