/*
 * Implements on Winsock the part of the httplib server, request and response interface that the
 * tests use, so the test servers run on Windows. bind_to_any_port binds a listening TCP socket and
 * a datagram wake socket to ephemeral ports. listen_after_bind polls both sockets and accepts each
 * connection onto its own thread running Serve, which loops Exchange once per request: parse the
 * head, run the pre-routing handler, read the body, pick the first matching route and write the
 * reply through Answer. stop sends one datagram to the wake socket, which every poll also watches,
 * so the accept loop and every blocked read end, and the connection threads are then joined.
 * Routes and the pre-routing handler are shared under State::mu.
 */
#include "support/http_server_win32.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "common/text/text.h"

namespace httplib {

namespace {

namespace text = corvantis::text;

// Bounds on what a test client may send: a request head, and a body.
constexpr size_t kMaxHead = 64 * 1024;
// A chunked or Content-Length body longer than this many bytes ends the exchange.
constexpr size_t kMaxBody = 64 * 1024 * 1024;

SOCKET OpenSocket(int type) {
  // Once per process, before the first socket; never undone (a server thread may outlive main).
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return INVALID_SOCKET;
  // The sockets are not inherited by child processes the tests start.
  return WSASocketW(AF_INET, type, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}

// Returns the id-th value stored under key in the container's order, for example id 1 of two
// values gives the second, and returns def when there are no more than id values.
std::string HeaderValue(const Headers& headers, const std::string& key, const char* def, size_t id) {
  auto [first, last] = headers.equal_range(key);
  for (; first != last; ++first) {
    if (id-- == 0) return first->second;
  }
  return def;
}

// %XX escapes, and with `plus` '+' for a space (query fields).
std::string Decode(std::string_view s, bool plus) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && text::HexDigitValue(s[i + 1]) >= 0 &&
        text::HexDigitValue(s[i + 2]) >= 0) {
      // For example "%2F" gives 2*16+15 = 47, the byte '/'.
      out += static_cast<char>(text::HexDigitValue(s[i + 1]) * 16 + text::HexDigitValue(s[i + 2]));
      i += 2;
    } else if (plus && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

const char* Reason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 413:
      return "Payload Too Large";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      // Any other status is sent with the reason "Unknown".
      return "Unknown";
  }
}

bool KnownMethod(const std::string& m) {
  // Exchange answers any other method with 400.
  for (const char* k : {"GET", "HEAD", "POST", "PUT", "DELETE", "CONNECT", "OPTIONS", "TRACE", "PATCH"}) {
    if (m == k) return true;
  }
  return false;
}

// One accepted connection, read through a buffer; every wait also ends when the server stops.
class Connection {
 public:
  // wake is the server's wake-up socket, which every read also watches.
  Connection(SOCKET s, SOCKET wake) : s_(s), wake_(wake) {}

  // Until "\r\n\r\n"; false at the end of the stream, on a head too long, or when the server stops.
  bool ReadHead(std::string& head) {
    for (;;) {
      if (size_t end = buf_.find("\r\n\r\n"); end != std::string::npos) {
        // The head keeps the CRLF of its last line, so every field line, the last included, ends
        // in CRLF for Exchange's loop; the blank line is consumed.
        head = buf_.substr(0, end + 2);
        buf_.erase(0, end + 4);
        return true;
      }
      // The limit is checked only when no head end is found, so the buffer may grow by one read
      // past kMaxHead before this fails.
      if (buf_.size() > kMaxHead || !Fill()) return false;
    }
  }
  bool ReadExactly(size_t n, std::string& out) {
    while (buf_.size() < n) {
      if (!Fill()) return false;
    }
    // Appends rather than replaces, so successive chunks collect into one body.
    out.append(buf_, 0, n);
    buf_.erase(0, n);
    return true;
  }
  bool ReadLine(std::string& line) {
    for (;;) {
      if (size_t end = buf_.find("\r\n"); end != std::string::npos) {
        line = buf_.substr(0, end);
        buf_.erase(0, end + 2);
        return true;
      }
      if (buf_.size() > kMaxHead || !Fill()) return false;
    }
  }
  bool Write(std::string_view data) {
    while (!data.empty()) {
      // Each send is capped at 1 MiB because send takes an int length; a partial send leaves the
      // rest for the next pass.
      const int n = send(s_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 20)), 0);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

 private:
  bool Fill() {
    WSAPOLLFD fds[2] = {{s_, POLLRDNORM, 0}, {wake_, POLLRDNORM, 0}};
    // Polls both sockets with no time limit; any event on the wake socket means the server
    // stopped, even when data is waiting on the connection.
    if (WSAPoll(fds, 2, -1) <= 0 || fds[1].revents != 0) return false;
    char chunk[16 * 1024];
    const int n = recv(s_, chunk, sizeof chunk, 0);
    // Zero is the peer's orderly close; a negative value is a socket error.
    if (n <= 0) return false;
    buf_.append(chunk, static_cast<size_t>(n));
    return true;
  }

  SOCKET s_;
  SOCKET wake_;
  std::string buf_;
};

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  // ASCII letters compare equal regardless of case, so "Content-Type" and "content-type" are
  // equivalent keys under this ordering.
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return text::AsciiLower(x) < text::AsciiLower(y);
  });
}

bool Request::has_header(const std::string& key) const { return headers.contains(key); }
std::string Request::get_header_value(const std::string& key, const char* def, size_t id) const {
  return HeaderValue(headers, key, def, id);
}
bool Request::has_param(const std::string& key) const { return params.contains(key); }
std::string Request::get_param_value(const std::string& key, size_t id) const {
  auto [first, last] = params.equal_range(key);
  for (; first != last; ++first) {
    if (id-- == 0) return first->second;
  }
  return "";
}

bool Response::has_header(const std::string& key) const { return headers.contains(key); }
std::string Response::get_header_value(const std::string& key, const char* def, size_t id) const {
  return HeaderValue(headers, key, def, id);
}
void Response::set_header(const std::string& key, const std::string& val) {
  // Line breaks would split the field into others.
  if (key.find_first_of("\r\n") == std::string::npos && val.find_first_of("\r\n") == std::string::npos) {
    headers.emplace(key, val);
  }
}
void Response::set_redirect(const std::string& url, int code) {
  set_header("Location", url);
  // A code outside 300 to 399 becomes 302.
  status = code >= 300 && code < 400 ? code : 302;
}
void Response::set_content(const char* s, size_t n, const std::string& content_type) {
  body.assign(s, n);
  // Erasing first keeps a single Content-Type, since set_header adds a field rather than replacing
  // one.
  headers.erase("Content-Type");
  set_header("Content-Type", content_type);
  // Clearing both providers makes Answer send body with its own length.
  content_length_ = 0;
  content_provider_ = nullptr;
  chunked_provider_ = nullptr;
}
void Response::set_content(const std::string& s, const std::string& content_type) {
  set_content(s.data(), s.size(), content_type);
}
void Response::set_content_provider(size_t length, const std::string& content_type, ContentProvider provider,
                                    ContentProviderResourceReleaser releaser) {
  headers.erase("Content-Type");
  set_header("Content-Type", content_type);
  // body is left as it is; Answer prefers the provider and sends length bytes from it.
  content_length_ = length;
  content_provider_ = std::move(provider);
  chunked_provider_ = nullptr;
  releaser_ = std::move(releaser);
}
void Response::set_chunked_content_provider(const std::string& content_type,
                                            ContentProviderWithoutLength provider,
                                            ContentProviderResourceReleaser releaser) {
  headers.erase("Content-Type");
  set_header("Content-Type", content_type);
  content_length_ = 0;
  content_provider_ = nullptr;
  chunked_provider_ = std::move(provider);
  releaser_ = std::move(releaser);
}

struct Server::State {
  struct Route {
    std::regex pattern;
    Handler handler;
  };

  SOCKET listen = INVALID_SOCKET;
  SOCKET wake = INVALID_SOCKET;  // a datagram socket that turns readable, and stays so, once the server stops
  int wakePort = 0;
  std::atomic<bool> running{false};
  std::atomic<bool> stopped{false};

  std::mutex mu;
  std::map<std::string, std::vector<Route>> routes;  // by method; guarded by mu
  HandlerWithResponse preRouting;                    // guarded by mu
  // The connection threads, which listen_after_bind joins once it stops accepting.
  std::vector<std::thread> threads;                  // guarded by mu

  void Serve(SOCKET s, int remotePort);
  // One request and its answer; false when the connection is to end.
  bool Exchange(Connection& conn, int remotePort);
  bool Answer(Connection& conn, const Request& req, Response& res, bool keepAlive);
};

bool Server::State::Exchange(Connection& conn, int remotePort) {
  std::string head;
  // A failed read means end of stream, an oversized head or a stop; the connection then closes
  // without a response.
  if (!conn.ReadHead(head)) return false;
  Request req;
  Response res;
  req.remote_addr = "127.0.0.1";
  req.remote_port = remotePort;
  const size_t lineEnd = head.find("\r\n");
  const std::string line = head.substr(0, lineEnd);
  const size_t sp1 = line.find(' ');
  // For example "GET /a?b=1 HTTP/1.1" gives method "GET", target "/a?b=1" and version "HTTP/1.1";
  // a line with fewer than two spaces is answered with 400.
  const size_t sp2 = sp1 == std::string::npos ? std::string::npos : line.find(' ', sp1 + 1);
  if (sp2 == std::string::npos) {
    res.status = 400;
    Answer(conn, req, res, false);
    return false;
  }
  req.method = line.substr(0, sp1);
  req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  req.version = line.substr(sp2 + 1);
  // Each field line ends in CRLF (see ReadHead), so the end is always found; lines without a colon
  // are skipped.
  for (size_t pos = lineEnd + 2; pos < head.size();) {
    const size_t end = head.find("\r\n", pos);
    const std::string_view field(head.data() + pos, end - pos);
    pos = end + 2;
    const size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view value = text::Trim(field.substr(colon + 1), " \t");
    if (value.empty()) continue;  // as the Linux servers do
    req.headers.emplace(std::string(field.substr(0, colon)), std::string(value));
  }
  // Only the path is percent-decoded here; '+' stays literal in the path but means a space in
  // query fields.
  const size_t query = req.target.find('?');
  req.path = Decode(std::string_view(req.target).substr(0, query), false);
  if (query != std::string::npos) {
    std::string_view rest = std::string_view(req.target).substr(query + 1);
    while (!rest.empty()) {
      const size_t amp = rest.find('&');
      const std::string_view field = rest.substr(0, amp);
      rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
      // For example "a=1&&b" yields a→"1" and b→"", and the empty field between the ampersands is
      // skipped.
      if (field.empty()) continue;
      const size_t eq = field.find('=');
      req.params.emplace(Decode(field.substr(0, eq), true),
                         eq == std::string_view::npos ? "" : Decode(field.substr(eq + 1), true));
    }
  }
  // An HTTP/1.0 connection always closes after one exchange; an HTTP/1.1 connection stays open
  // unless the client sends Connection: close.
  bool keepAlive = req.version == "HTTP/1.1" && !text::EqualFold(req.get_header_value("Connection"), "close");
  if (!KnownMethod(req.method) || (req.version != "HTTP/1.1" && req.version != "HTTP/1.0")) {
    res.status = 400;
    Answer(conn, req, res, false);
    return false;
  }

  HandlerWithResponse pre;
  {
    std::lock_guard lock(mu);
    // Copied under the lock so the handler runs without holding mu.
    pre = preRouting;
  }
  // A request that the pre-routing handler answers is replied to without its body being read.
  if (pre && pre(req, res) == HandlerResponse::Handled) return Answer(conn, req, res, keepAlive);

  // The interim 100 response goes out before the body is read, since a client that sent this
  // header may hold the body back until it arrives.
  if (text::EqualFold(req.get_header_value("Expect"), "100-continue") &&
      !conn.Write("HTTP/1.1 100 Continue\r\n\r\n")) {
    return false;
  }
  if (text::EqualFold(req.get_header_value("Transfer-Encoding"), "chunked")) {
    for (;;) {
      std::string size;
      if (!conn.ReadLine(size)) return false;
      size_t n = 0;
      // The size line is hex and parsing stops at a ';' extension; a line with no digits, or a
      // body grown past kMaxBody, ends the connection without a response.
      const auto [ptr, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
      if (ec != std::errc() || ptr == size.data() || req.body.size() + n > kMaxBody) return false;
      if (n == 0) break;
      std::string crlf;
      if (!conn.ReadExactly(n, req.body) || !conn.ReadExactly(2, crlf) || crlf != "\r\n") return false;
    }
    // Trailer lines are read and discarded up to the empty line.
    for (std::string trailer; conn.ReadLine(trailer) && !trailer.empty();) {
    }
  } else if (req.has_header("Content-Length")) {
    const std::string v = req.get_header_value("Content-Length");
    size_t n = 0;
    const auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    // The whole value must be decimal digits: "12 " or "-1" is answered with 400.
    if (ec != std::errc() || ptr != v.data() + v.size() || n > kMaxBody) {
      res.status = 400;
      Answer(conn, req, res, false);
      return false;
    }
    if (!conn.ReadExactly(n, req.body)) return false;
  }

  Handler handler;
  {
    std::lock_guard lock(mu);
    // HEAD uses the GET routes; Answer then leaves out the body.
    const std::string routed = req.method == "HEAD" ? "GET" : req.method;
    if (auto it = routes.find(routed); it != routes.end()) {
      for (const Route& route : it->second) {
        // regex_match needs the whole decoded path to match; routes are tried in registration
        // order and the first match wins.
        if (std::regex_match(req.path, req.matches, route.pattern)) {
          handler = route.handler;
          break;
        }
      }
    }
  }
  if (!handler) {
    res.status = 404;
  } else {
    handler(req, res);
    // A status the handler left at -1 becomes 200.
    if (res.status == -1) res.status = 200;
  }
  return Answer(conn, req, res, keepAlive);
}

bool Server::State::Answer(Connection& conn, const Request& req, Response& res, bool keepAlive) {
  std::string head = "HTTP/1.1 " + std::to_string(res.status) + " " + Reason(res.status) + "\r\n";
  for (const auto& [k, v] : res.headers) {
    // Answer writes the framing fields itself, so a handler's own copies of them are dropped.
    if (!text::EqualFold(k, "Content-Length") && !text::EqualFold(k, "Transfer-Encoding") &&
        !text::EqualFold(k, "Connection")) {
      head += k + ": " + v + "\r\n";
    }
  }
  head += keepAlive ? "Connection: keep-alive\r\n" : "Connection: close\r\n";
  const bool headOnly = req.method == "HEAD";
  bool ok = true;
  if (res.content_provider_) {
    // With a provider, the declared length is sent up front and the provider is called from the
    // current offset until that many bytes have gone out.
    head += "Content-Length: " + std::to_string(res.content_length_) + "\r\n\r\n";
    ok = conn.Write(head);
    size_t offset = 0;
    DataSink sink;
    sink.write = [&](const char* data, size_t n) {
      // A failed write latches ok to false, which ends the loop and makes is_writable report
      // false.
      if (!ok || !conn.Write(std::string_view(data, n))) return ok = false;
      offset += n;
      return true;
    };
    sink.done = [] {};
    sink.is_writable = [&] { return ok; };
    while (ok && !headOnly && offset < res.content_length_) {
      if (!res.content_provider_(offset, res.content_length_ - offset, sink)) ok = false;
    }
  } else if (res.chunked_provider_) {
    head += "Transfer-Encoding: chunked\r\n\r\n";
    ok = conn.Write(head);
    size_t offset = 0;
    bool done = false;
    DataSink sink;
    sink.write = [&](const char* data, size_t n) {
      // An empty write would read as the final chunk, so it is ignored.
      if (n == 0) return ok;
      char size[32];
      // Each chunk is its size in hex, CRLF, the data and CRLF; for example 255 bytes give the
      // size line "ff".
      const auto end = std::to_chars(size, size + sizeof size, n, 16).ptr;
      if (!ok || !conn.Write(std::string(size, end) + "\r\n") || !conn.Write(std::string_view(data, n)) ||
          !conn.Write("\r\n")) {
        return ok = false;
      }
      offset += n;
      return true;
    };
    sink.done = [&] {
      // The terminating zero chunk is written only once, however often done is called, and setting
      // done also ends the provider loop.
      if (!done) ok = ok && conn.Write("0\r\n\r\n");
      done = true;
    };
    sink.is_writable = [&] { return ok; };
    while (ok && !headOnly && !done) {
      if (!res.chunked_provider_(offset, sink)) ok = false;
    }
  } else {
    head += "Content-Length: " + std::to_string(res.body.size()) + "\r\n\r\n";
    ok = conn.Write(head) && (headOnly || conn.Write(res.body));
  }
  // The releaser learns whether the whole answer was written.
  if (res.releaser_) res.releaser_(ok);
  // false closes the connection, both after a write error and when the connection is not kept
  // alive.
  return ok && keepAlive;
}

void Server::State::Serve(SOCKET s, int remotePort) {
  Connection conn(s, wake);
  // stopped is checked between exchanges; a read blocked inside an exchange ends through the wake
  // socket.
  while (!stopped && Exchange(conn, remotePort)) {
  }
  // The send side is shut before closing, so the client sees an orderly end of stream.
  shutdown(s, SD_SEND);
  closesocket(s);
}

Server::Server() : state_(std::make_unique<State>()) {}

Server::~Server() {
  // stop acts only once, so a server already stopped is closed without a second wake-up.
  stop();
  if (state_->listen != INVALID_SOCKET) closesocket(state_->listen);
  if (state_->wake != INVALID_SOCKET) closesocket(state_->wake);
}

Server& Server::Get(const std::string& pattern, Handler handler) {
  std::lock_guard lock(state_->mu);
  // Routes for one method keep their registration order; an invalid pattern throws
  // std::regex_error here.
  state_->routes["GET"].push_back({std::regex(pattern), std::move(handler)});
  return *this;
}
Server& Server::Post(const std::string& pattern, Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->routes["POST"].push_back({std::regex(pattern), std::move(handler)});
  return *this;
}
Server& Server::Put(const std::string& pattern, Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->routes["PUT"].push_back({std::regex(pattern), std::move(handler)});
  return *this;
}
Server& Server::Patch(const std::string& pattern, Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->routes["PATCH"].push_back({std::regex(pattern), std::move(handler)});
  return *this;
}
Server& Server::Delete(const std::string& pattern, Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->routes["DELETE"].push_back({std::regex(pattern), std::move(handler)});
  return *this;
}
Server& Server::Options(const std::string& pattern, Handler handler) {
  std::lock_guard lock(state_->mu);
  state_->routes["OPTIONS"].push_back({std::regex(pattern), std::move(handler)});
  return *this;
}
Server& Server::set_pre_routing_handler(HandlerWithResponse handler) {
  std::lock_guard lock(state_->mu);
  state_->preRouting = std::move(handler);
  return *this;
}

// The port argument is ignored: both sockets bind port 0 and getsockname reads the port the system
// chose; the result is -1 on any failure.
int Server::bind_to_any_port(const std::string& host, int) {
  auto bindTo = [&](int type, int& port) {
    SOCKET s = OpenSocket(type);
    if (s == INVALID_SOCKET) return s;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    int len = sizeof addr;
    if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 ||
        bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      closesocket(s);
      return INVALID_SOCKET;
    }
    port = ntohs(addr.sin_port);
    return s;
  };
  int port = 0;
  state_->listen = bindTo(SOCK_STREAM, port);
  if (state_->listen == INVALID_SOCKET || listen(state_->listen, SOMAXCONN) != 0) return -1;
  // The wake socket's own port is kept so that stop can send it a datagram.
  state_->wake = bindTo(SOCK_DGRAM, state_->wakePort);
  if (state_->wake == INVALID_SOCKET) return -1;
  return port;
}

bool Server::listen_after_bind() {
  State& st = *state_;
  // running turns true as the loop starts and turns false only after every connection thread has
  // been joined.
  st.running = true;
  while (!st.stopped) {
    WSAPOLLFD fds[2] = {{st.listen, POLLRDNORM, 0}, {st.wake, POLLRDNORM, 0}};
    if (WSAPoll(fds, 2, -1) <= 0 || fds[1].revents != 0) break;
    sockaddr_in peer{};
    int len = sizeof peer;
    SOCKET s = accept(st.listen, reinterpret_cast<sockaddr*>(&peer), &len);
    // A failed accept is skipped and the loop polls again.
    if (s == INVALID_SOCKET) continue;
    const int remotePort = ntohs(peer.sin_port);
    std::lock_guard lock(st.mu);
    // Each connection gets its own thread, kept until the loop ends.
    st.threads.emplace_back([&st, s, remotePort] { st.Serve(s, remotePort); });
  }
  // Every connection's wait ends with the wake-up; a handler still running finishes first.
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(st.mu);
    // The threads are moved out under the lock and joined without it, since connection threads
    // take mu to read the routes.
    threads = std::move(st.threads);
  }
  for (auto& t : threads) t.join();
  st.running = false;
  return true;
}

bool Server::is_running() const { return state_->running; }

void Server::stop() {
  State& st = *state_;
  // The exchange lets only the first call send the wake-up; a server that was never bound has no
  // wake socket.
  if (st.stopped.exchange(true) || st.wake == INVALID_SOCKET) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The datagram goes to the wake socket itself and is never read, so the socket stays readable
  // and every later poll ends too.
  addr.sin_port = htons(static_cast<uint16_t>(st.wakePort));
  (void)!sendto(st.wake, "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
}

}  // namespace httplib
