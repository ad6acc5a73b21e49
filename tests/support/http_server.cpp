#include "support/http_server.h"

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include <cstdlib>
#include <stdexcept>

#include "common/text/text.h"
#include "support/temp_dir.h"

#if defined(__SANITIZE_THREAD__)
// The server library is a prebuilt, uninstrumented shared library: the thread sanitizer cannot see the
// synchronisation between its worker threads and reports the string copies they make as races. Only
// calls made from inside that library are exempt; the tests' own code stays checked.
extern "C" const char* __tsan_default_suppressions() { return "called_from_lib:libcpp-httplib.so\n"; }
#endif

namespace corvantis::testsupport {

namespace {

#if !defined(_WIN32)
struct Certificate {
  TempDir dir;
  CertificateFiles files = MakeCertificate(dir.str(), "IP:127.0.0.1,DNS:localhost");
};

// The directory of the process's test certificate and the process that made it.
const std::string* certificateDir = nullptr;
pid_t certificateMaker = 0;

// Removes the certificate's directory when the process that made it exits; a forked child that exits
// leaves it to its parent.
void RemoveCertificateDir() {
  if (getpid() != certificateMaker) return;
  std::error_code ignored;
  std::filesystem::remove_all(*certificateDir, ignored);
}

// Made once per process and kept until it exits (a server task may still hold its paths then); its
// directory goes with the process.
const CertificateFiles& TestCertificate() {
  static const Certificate* cert = [] {
    auto* made = new Certificate();
    certificateDir = new std::string(made->dir.str());
    certificateMaker = getpid();
    std::atexit(RemoveCertificateDir);
    return made;
  }();
  return cert->files;
}
#else
// The Windows servers speak no TLS.
[[noreturn]] const CertificateFiles& TestCertificate() {
  throw std::runtime_error("the Windows test servers speak no TLS");
}
#endif

// The request the calling server thread is handling: set by the pre-routing step, read by the route.
thread_local const TestHttpServer* current_server = nullptr;
thread_local size_t current_request = 0;

}  // namespace

CertificateFiles MakeCertificate(const std::string& dir, const std::string& subjectAltName) {
#if defined(_WIN32)
  (void)dir;
  (void)subjectAltName;
  throw std::runtime_error("the Windows test servers speak no TLS");
#else
  CertificateFiles files{dir + "/cert.pem", dir + "/key.pem"};
  std::string cmd =
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=test"
      " -addext subjectAltName=" +
      subjectAltName + " -keyout " + files.key + " -out " + files.cert + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make a test certificate");
  return files;
#endif
}

std::string RecordedRequest::Header(const std::string& name) const {
  for (const auto& [n, v] : headers) {
    if (text::EqualFold(n, name)) return v;
  }
  return "";
}

bool RecordedRequest::Has(const std::string& name) const {
  for (const auto& h : headers) {
    if (text::EqualFold(h.first, name)) return true;
  }
  return false;
}

std::string TestHttpServer::CaFile() { return TestCertificate().cert; }
std::string TestHttpServer::KeyFile() { return TestCertificate().key; }

TestHttpServer::TestHttpServer(Scheme scheme)
    : TestHttpServer(scheme, scheme == Scheme::kHttps ? TestCertificate() : CertificateFiles{}) {}

TestHttpServer::TestHttpServer(const CertificateFiles& certificate)
    : TestHttpServer(Scheme::kHttps, certificate) {}

TestHttpServer::TestHttpServer(Scheme scheme, const CertificateFiles& certificate) : scheme_(scheme) {
  if (scheme == Scheme::kHttps) {
#if defined(_WIN32)
    (void)certificate;
    throw std::runtime_error("the Windows test servers speak no TLS");
#else
    server_ = std::make_unique<httplib::SSLServer>(certificate.cert.c_str(), certificate.key.c_str());
#endif
  } else {
    server_ = std::make_unique<httplib::Server>();
  }
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response&) {
    // A request is handled on one thread from here to its route's handler, which adds the body.
    current_server = this;
    RecordedRequest r{req.method, req.target, {}, req.body, req.remote_port};
    for (const auto& [n, v] : req.headers) {
      // The server adds these itself; they were not sent.
      if (n == "REMOTE_ADDR" || n == "REMOTE_PORT" || n == "LOCAL_ADDR" || n == "LOCAL_PORT") continue;
      r.headers.emplace_back(n, v);
    }
    std::lock_guard lock(mu_);
    current_request = requests_.size();
    requests_.push_back(std::move(r));
    return httplib::Server::HandlerResponse::Unhandled;
  });
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server cannot listen on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!server_->is_running()) std::this_thread::yield();
}

TestHttpServer::~TestHttpServer() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  releasedCv_.notify_all();
  server_->stop();
  thread_.join();
}

void TestHttpServer::Handle(const std::string& pattern, Handler user_handler) {
  size_t index;
  {
    std::lock_guard lock(mu_);
    index = handlers_.size();
    handlers_.push_back(std::move(user_handler));
  }
  // The route holds only this small closure; the handler itself is fetched under the lock, so the server
  // threads see it completely even though they were started before it was registered.
  Handler handler = [this, index](const httplib::Request& req, httplib::Response& res) {
    Handler user;
    {
      std::lock_guard lock(mu_);
      if (current_server == this) requests_.at(current_request).body = req.body;
      user = handlers_[index];
    }
    user(req, res);
  };
  server_->Get(pattern, handler);
  server_->Put(pattern, handler);
  server_->Post(pattern, handler);
  server_->Patch(pattern, handler);
  server_->Delete(pattern, handler);
  server_->Options(pattern, handler);
}

std::string TestHttpServer::Url() const {
  return (scheme_ == Scheme::kHttps ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

std::vector<RecordedRequest> TestHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void TestHttpServer::Stall() {
  std::unique_lock lock(mu_);
  releasedCv_.wait(lock, [this] { return released_; });
}

}  // namespace corvantis::testsupport
