// Real HTTP and HTTPS servers on 127.0.0.1 for tests: an intake, an EC2 metadata endpoint, a proxy.
//
// A TestHttpServer listens on an ephemeral port of 127.0.0.1 from construction until destruction and
// records every request it receives (in arrival order) before its handler runs. Handlers are
// cpp-httplib handlers; a route matches the whole path (a regular expression) for any method.
//
//   testsupport::TestHttpServer intake;
//   intake.Handle("/accounts/.*/agents/checkin", [](const httplib::Request& req, httplib::Response& res) {
//     res.set_content(R"({"agent":"a1"})", "application/json");
//   });
//   ... http::Do({.method = "PUT", .url = intake.Url() + "/accounts/acc/agents/checkin"}) ...
//   EXPECT_EQ(intake.Requests().at(0).method, "PUT");
//
// A handler may call Stall() to hold its response back until the server is destroyed (time-out tests):
// the destructor releases stalled handlers before it stops the server, so a test never hangs on one.
// The HTTPS variant serves a certificate made for 127.0.0.1 and "localhost" when the process first
// needs one; CaFile() is the PEM file a client must trust. The Windows build serves plain HTTP only: the
// HTTPS variant, MakeCertificate(), CaFile() and KeyFile() throw std::runtime_error there.
//
// Handle() must be called before requests arrive; Requests() and Stall() are safe from any thread.
#pragma once

#if defined(_WIN32)
#include "support/http_server_win32.h"  // HTTP only: the Windows build has no TLS server
#else
#include <httplib.h>
#endif

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/raw_http_server.h"
#include "support/scoped_env.h"  // the proxy and EC2 metadata variables these servers stand in for

namespace corvantis::testsupport {

struct RecordedRequest {
  std::string method;  // "PUT"
  std::string target;  // as sent: "/a?b=1", "http://h/a", "h:443"
  // Sorted by name, letter case ignored: the server library keeps no arrival order across names.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int remotePort = 0;  // the client's port: a new one for every connection

  // The first value of `name` (any letter case); "" when missing. Has() tells a missing header apart.
  std::string Header(const std::string& name) const;
  bool Has(const std::string& name) const;
};

// A self-signed certificate and its key, each in a PEM file.
struct CertificateFiles {
  std::string cert, key;
};

// A fresh self-signed certificate for `subjectAltName` ("IP:127.0.0.1,DNS:localhost"), valid for two
// days, written into the directory `dir` as cert.pem and key.pem; throws when it cannot be made.
CertificateFiles MakeCertificate(const std::string& dir, const std::string& subjectAltName);

class TestHttpServer {
 public:
  enum class Scheme { kHttp, kHttps };
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  explicit TestHttpServer(Scheme scheme = Scheme::kHttp);
  // HTTPS with another certificate than the shared one (one made for another address or name).
  explicit TestHttpServer(const CertificateFiles& certificate);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  // Routes every method on paths fully matching `pattern` to `handler`. Unrouted paths answer 404. The
  // first registered route that matches wins, so a route cannot be replaced later.
  void Handle(const std::string& pattern, Handler handler);

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>", no trailing slash.
  std::string Url() const;
  // The certificate clients must trust for the HTTPS variant, and its private key (for tests that speak
  // TLS from a server of their own).
  static std::string CaFile();
  static std::string KeyFile();

  // Every request so far. The body is filled in when a route's handler runs (unrouted requests and
  // tunnels keep an empty body). The server library drops header fields with an empty value; use
  // RawHttpServer to see those, and the order of the fields.
  std::vector<RecordedRequest> Requests() const;

  // Holds the calling handler until the server is being destroyed.
  void Stall();

 private:
  TestHttpServer(Scheme scheme, const CertificateFiles& certificate);

  std::unique_ptr<httplib::Server> server_;
  Scheme scheme_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable releasedCv_;
  bool released_ = false;                  // guarded by mu_
  std::vector<RecordedRequest> requests_;  // guarded by mu_
  std::vector<Handler> handlers_;          // guarded by mu_
};

}  // namespace corvantis::testsupport
