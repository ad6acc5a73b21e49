// The request, response and server types of the Windows test servers, under the names the tests use on
// every platform (on Linux they are the server library's). Only what the tests use is here: one
// connection per thread, HTTP/1.1 with Content-Length and chunked bodies, no TLS.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <regex>
#include <string>

namespace httplib {

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, CaseInsensitiveLess>;
using Params = std::multimap<std::string, std::string>;

// What a content provider writes its body through.
class DataSink {
 public:
  std::function<bool(const char* data, size_t size)> write;
  std::function<void()> done;
  std::function<bool()> is_writable;
};
// Called with the bytes written so far and (with a length) the bytes still due; false aborts the
// connection.
using ContentProvider = std::function<bool(size_t offset, size_t length, DataSink& sink)>;
using ContentProviderWithoutLength = std::function<bool(size_t offset, DataSink& sink)>;
using ContentProviderResourceReleaser = std::function<void(bool success)>;

struct Request {
  std::string method;
  std::string target;  // as sent
  std::string path;    // the target up to its query, percent-decoded
  std::string version;
  Headers headers;
  std::string body;
  Params params;        // the query's fields, decoded
  std::smatch matches;  // of the route's pattern against `path`
  std::string remote_addr;
  int remote_port = -1;

  bool has_header(const std::string& key) const;
  std::string get_header_value(const std::string& key, const char* def = "", size_t id = 0) const;
  bool has_param(const std::string& key) const;
  std::string get_param_value(const std::string& key, size_t id = 0) const;
};

struct Response {
  std::string version;
  int status = -1;  // 200 when a handler leaves it
  Headers headers;
  std::string body;
  std::string location;

  bool has_header(const std::string& key) const;
  std::string get_header_value(const std::string& key, const char* def = "", size_t id = 0) const;
  void set_header(const std::string& key, const std::string& val);
  void set_redirect(const std::string& url, int status = 302);
  void set_content(const char* s, size_t n, const std::string& content_type);
  void set_content(const std::string& s, const std::string& content_type);
  void set_content_provider(size_t length, const std::string& content_type, ContentProvider provider,
                            ContentProviderResourceReleaser releaser = nullptr);
  void set_chunked_content_provider(const std::string& content_type, ContentProviderWithoutLength provider,
                                    ContentProviderResourceReleaser releaser = nullptr);

  // Set by the content provider calls above; read by the server.
  size_t content_length_ = 0;
  ContentProvider content_provider_;
  ContentProviderWithoutLength chunked_provider_;
  ContentProviderResourceReleaser releaser_;
};

// An HTTP/1.1 server on one address: a thread per connection, requests of a connection one after the
// other. A route matches the whole path; the first registered one that matches wins; unrouted paths
// answer 404 and methods it does not know 400. A CONNECT request is answered like any other (no route
// takes it), so it never opens a tunnel.
class Server {
 public:
  using Handler = std::function<void(const Request&, Response&)>;
  enum class HandlerResponse { Handled, Unhandled };
  using HandlerWithResponse = std::function<HandlerResponse(const Request&, Response&)>;

  Server();
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Routes may be added while the server runs.
  Server& Get(const std::string& pattern, Handler handler);  // HEAD too
  Server& Post(const std::string& pattern, Handler handler);
  Server& Put(const std::string& pattern, Handler handler);
  Server& Patch(const std::string& pattern, Handler handler);
  Server& Delete(const std::string& pattern, Handler handler);
  Server& Options(const std::string& pattern, Handler handler);
  // Runs before routing, once the head has been read; Handled answers with `res` as it is.
  Server& set_pre_routing_handler(HandlerWithResponse handler);

  // The port of `host` (an IPv4 address) the server listens on; -1 when it cannot.
  int bind_to_any_port(const std::string& host, int socket_flags = 0);
  // Serves until stop(), then ends every connection and waits for their threads.
  bool listen_after_bind();
  bool is_running() const;
  void stop();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace httplib
