// The exchange of our own HTTP/1.1 client: one connection per request (TCP from the platform layer, TLS
// from OpenSSL), never shared, never reused. Requests are written and responses read here; the byte
// stream is transport.h's.
#include "common/http/exchange.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <memory>

#include "common/http/transport.h"
#include "common/platform/host.h"
#include "common/platform/net.h"
#include "common/safefunc/safefunc.h"
#include "common/sync/mutex.h"

namespace corvantis::http {

namespace {

// What a lookup task hands back to the exchange that started it. Shared, so that a lookup that outlives
// its exchange's time limit has somewhere to put its answer.
struct LookupResult {
  sync::Mutex mu;
  std::condition_variable done;
  std::optional<std::expected<std::vector<platform::IpAddress>, Error>> addresses GUARDED_BY(mu);
};

// The addresses of the host of `url`, found by `deadline`. An address is taken as it is and names under
// "localhost" are the loopback addresses, without asking the resolver; any other name is resolved on a
// task of its own, which is abandoned (not waited for) when the deadline or the cancel signal comes
// first.
std::expected<std::vector<platform::IpAddress>, Error> Addresses(const Url& url, Deadline deadline,
                                                                 const sync::Signal* cancel) {
  if (url.address) return std::vector{*url.address};
  const std::string& host = url.host;
  if (host == "localhost" || host.ends_with(".localhost")) {
    return std::vector{*platform::ParseIp("127.0.0.1"), *platform::ParseIp("::1")};
  }
  auto result = std::make_shared<LookupResult>();
  safefunc::Go("http lookup", [result, host] {
    auto found = platform::LookupHost(host);
    sync::MutexLock lock(result->mu);
    result->addresses = std::move(found);
    result->done.notify_all();
  });
  LookupResult& r = *result;
  sync::MutexLock lock(r.mu);
  for (;;) {
    // A cancellable wait looks at its signal again after every slice.
    const Deadline until =
        cancel != nullptr
            ? std::min(deadline, std::chrono::steady_clock::now() + platform::TcpStream::kCancelSlice)
            : deadline;
    if (r.done.wait_until(lock.Native(), until, [&r]() REQUIRES(r.mu) { return r.addresses.has_value(); }))
      break;
    if (cancel != nullptr && cancel->Raised()) return Fail("cancelled", ErrorKind::kCancelled);
    if (std::chrono::steady_clock::now() >= deadline) return Fail("timed out", ErrorKind::kTimeout);
  }
  return std::move(*r.addresses);
}

// A connection to the first of `addresses` that accepts one.
std::expected<platform::TcpStream, Error> ConnectAny(const std::vector<platform::IpAddress>& addresses,
                                                     uint16_t port, Deadline deadline,
                                                     const sync::Signal* cancel) {
  std::optional<Error> last;
  for (const auto& address : addresses) {
    auto stream = platform::TcpStream::Connect(address, port, deadline, CancelledBy(cancel));
    if (stream || stream.error().Is(ErrorKind::kTimeout) || stream.error().Is(ErrorKind::kCancelled))
      return stream;
    last = stream.error();
  }
  return Fail(*last);
}

// Asks the proxy on `c` for a tunnel to the server of `url`.
Status Tunnel(Connection& c, const Url& url, const Proxy& proxy, Deadline deadline) {
  std::string target = fmt::format("{}:{}", url.ipv6 ? "[" + url.host + "]" : url.host, url.port);
  std::string head = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", target, target);
  if (!proxy.authorization.empty()) head += fmt::format("Proxy-Authorization: {}\r\n", proxy.authorization);
  head += "\r\n";
  if (auto sent = c.WriteAll(head, deadline); !sent) return sent;
  ConnectionSource source(c, deadline);
  Input in(source);
  Response reply;
  if (auto read = ReadFinalHead(in, reply); !read) return read;
  if (reply.status / 100 != 2) return Fail(fmt::format("CONNECT tunnel failed, response {}", reply.status));
  if (!in.Available().empty()) return Fail("the proxy sent data into the tunnel before it was used");
  return {};
}

// The connection an exchange with `url` speaks on: straight to the server or through `proxy`, with TLS
// for https.
std::expected<std::unique_ptr<Connection>, Error> Open(const Url& url, const std::optional<Proxy>& proxy,
                                                       const std::string& caFile, Deadline deadline,
                                                       const sync::Signal* cancel) {
  const Url& peer = proxy ? proxy->url : url;
  auto addresses = Addresses(peer, deadline, cancel);
  if (!addresses) {
    if (!addresses.error().Is(ErrorKind::kGeneric)) return Fail(addresses.error());
    return Fail(fmt::format("Could not resolve {}: {}", proxy ? "proxy" : "host", peer.host));
  }
  auto stream = ConnectAny(*addresses, peer.PortNumber(), deadline, cancel);
  if (!stream) {
    if (!proxy || !stream.error().Is(ErrorKind::kGeneric)) return Fail(stream.error());
    return Fail(fmt::format("proxy '{}': {}", proxy->text, stream.error().text()));
  }
  auto connection = std::make_unique<Connection>(std::move(*stream), cancel);
  if (url.scheme == "https") {
    if (proxy) {
      if (auto tunnel = Tunnel(*connection, url, *proxy, deadline); !tunnel) return Fail(tunnel.error());
    }
    if (auto tls = connection->StartTls(url.host, url.address, caFile, deadline); !tls) {
      return Fail(tls.error());
    }
  }
  return connection;
}

// One hop on its own connection: the head has been read from `in_`, the body follows from the same
// buffer.
class PosixExchange : public HopExchange {
 public:
  PosixExchange(std::unique_ptr<Connection> connection, Deadline deadline)
      : connection_(std::move(connection)), source_(*connection_, deadline), in_(source_) {}

  Status ReadHead(Response& head) { return ReadFinalHead(in_, head); }
  Status ReadBody(const Framing& framing, const Sink& sink) override {
    return http::ReadBody(in_, framing, sink);
  }

 private:
  std::unique_ptr<Connection> connection_;
  ConnectionSource source_;
  Input in_;
};

}  // namespace

std::expected<std::unique_ptr<HopExchange>, Error> StartExchange(const Hop& hop, Response& head) {
  const Request& r = hop.request;
  // Plain http goes to the proxy as a request for the whole URL; https goes through a tunnel.
  const bool forward = hop.proxy && hop.url.scheme == "http";
  auto request = RequestHead(r, hop.url, forward, forward ? hop.proxy->authorization : "");
  if (!request) return Fail(request.error());
  auto connection = Open(hop.url, hop.proxy, r.caFile, hop.deadline, r.cancel);
  if (!connection) return Fail(connection.error());
  Status sent = (*connection)->WriteAll(*request, hop.deadline);
  if (sent && r.method != "GET" && r.method != "HEAD") sent = (*connection)->WriteAll(r.body, hop.deadline);
  if (!sent) return Fail(sent.error());
  auto exchange = std::make_unique<PosixExchange>(std::move(*connection), hop.deadline);
  if (auto read = exchange->ReadHead(head); !read) return Fail(read.error());
  return exchange;
}

}  // namespace corvantis::http
