#include "common/http/transport.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "common/platform/descriptors.h"
#include "common/platform/host.h"

namespace corvantis::http {

// The TLS library talks to the socket through this BIO instead of its own socket BIO, so that its
// writes go through TcpStream::SendSome and can never raise SIGPIPE.
struct SocketBio {
  static Connection& Of(BIO* bio) { return *static_cast<Connection*>(BIO_get_data(bio)); }

  static int Write(BIO* bio, const char* data, int len) {
    BIO_clear_retry_flags(bio);
    auto n = Of(bio).stream_.SendSome(std::string_view(data, static_cast<size_t>(len)));
    if (n) return static_cast<int>(*n);
    if (n.error() == EAGAIN) {
      BIO_set_retry_write(bio);
    } else {
      Of(bio).lastErrno_ = n.error();
    }
    return -1;
  }

  static int Read(BIO* bio, char* buf, int len) {
    BIO_clear_retry_flags(bio);
    auto n = Of(bio).stream_.RecvSome(buf, static_cast<size_t>(len));
    if (n) {
      if (*n == 0) Of(bio).eof_ = true;
      return static_cast<int>(*n);
    }
    if (n.error() == EAGAIN) {
      BIO_set_retry_read(bio);
    } else {
      Of(bio).lastErrno_ = n.error();
    }
    return -1;
  }

  // The TLS library asks BIO_CTRL_EOF to tell the end of the stream from a failed read: only then does
  // it report a stream that ended without close_notify as such.
  static long Ctrl(BIO* bio, int cmd, long, void*) {
    if (cmd == BIO_CTRL_FLUSH) return 1;
    if (cmd == BIO_CTRL_EOF) return Of(bio).eof_ ? 1 : 0;
    return 0;
  }

  static int Create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
  }

  // Made once, on the first https exchange, and kept for the life of the process.
  static const BIO_METHOD* Method() {
    static const BIO_METHOD* method = [] {
      BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "corvantis socket");
      BIO_meth_set_write(m, &Write);
      BIO_meth_set_read(m, &Read);
      BIO_meth_set_ctrl(m, &Ctrl);
      BIO_meth_set_create(m, &Create);
      return m;
    }();
    return method;
  }
};

namespace {

void InitTls() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_ssl(OPENSSL_INIT_NO_ATEXIT, nullptr); });
}

// The reason the TLS library gives for its latest failure on this thread.
std::string TlsReason() {
  unsigned long e = ERR_peek_last_error();
  if (e == 0) return "unknown error";
  const char* reason = ERR_reason_error_string(e);
  return reason != nullptr ? reason : fmt::format("error {:#x}", e);
}

}  // namespace

platform::TcpStream::Cancelled CancelledBy(const sync::Signal* cancel) {
  if (cancel == nullptr) return {};
  return [cancel] { return cancel->Raised(); };
}

Connection::~Connection() {
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

// After an SSL call that returned `rc`: waits for what it needs and returns ok when it should be
// called again, or fails with why it cannot.
Status Connection::TlsWait(int rc, std::string_view op, Deadline deadline) {
  int err = SSL_get_error(ssl_, rc);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    return stream_.Wait(err == SSL_ERROR_WANT_WRITE, deadline, cancelled_);
  }
  std::string reason;
  if (err == SSL_ERROR_SSL && op == "receive" &&
      ERR_GET_REASON(ERR_peek_last_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    reason = "the TLS stream ended without close_notify";
  } else if (long verify = SSL_get_verify_result(ssl_); verify != X509_V_OK && op == "TLS handshake") {
    reason = fmt::format("certificate verify failed: {}", X509_verify_cert_error_string(verify));
  } else if (err == SSL_ERROR_SYSCALL && ERR_peek_last_error() == 0) {
    reason = lastErrno_ != 0 ? platform::ErrnoText(lastErrno_) : "connection closed by the peer";
  } else {
    reason = TlsReason();
  }
  ERR_clear_error();
  return Fail(fmt::format("{}: {}", op, reason));
}

Status Connection::StartTls(const std::string& host, const std::optional<platform::IpAddress>& address,
                            const std::string& caFile, Deadline deadline) {
  InitTls();
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (ctx_ == nullptr) return Fail(fmt::format("TLS setup: {}", TlsReason()));
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  int loaded = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx_)
                              : SSL_CTX_load_verify_locations(ctx_, caFile.c_str(), nullptr);
  if (loaded != 1) {
    std::string reason = TlsReason();
    ERR_clear_error();
    return Fail(fmt::format("TLS setup: cannot load the certificates of {}: {}",
                            caFile.empty() ? "the system" : caFile, reason));
  }
  ssl_ = SSL_new(ctx_);
  BIO* bio = ssl_ != nullptr ? BIO_new(SocketBio::Method()) : nullptr;
  if (bio == nullptr) return Fail(fmt::format("TLS setup: {}", TlsReason()));
  BIO_set_data(bio, this);
  SSL_set_bio(ssl_, bio, bio);
  // SSL_set1_host would read a name that looks like an address as one, in its own way: the URL has
  // already settled which of the two the host is.
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl_);
  bool named = address ? X509_VERIFY_PARAM_set1_ip(param, address->bytes.data(), address->Size()) == 1
                       : SSL_set_tlsext_host_name(ssl_, host.c_str()) == 1 &&
                             X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
  if (!named) return Fail(fmt::format("TLS setup: {}", TlsReason()));
  for (;;) {
    ERR_clear_error();
    int rc = SSL_connect(ssl_);
    if (rc == 1) return {};
    if (auto again = TlsWait(rc, "TLS handshake", deadline); !again) return again;
  }
}

Status Connection::WriteAll(std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    if (ssl_ != nullptr) {
      ERR_clear_error();
      size_t n = 0;
      int rc = SSL_write_ex(ssl_, data.data(), data.size(), &n);
      if (rc == 1) {
        data.remove_prefix(n);
      } else if (auto again = TlsWait(rc, "send", deadline); !again) {
        return again;
      }
      continue;
    }
    auto n = stream_.SendSome(data);
    if (n) {
      data.remove_prefix(*n);
    } else if (n.error() != EAGAIN) {
      return Fail(
          Error(fmt::format("send: {}", platform::ErrnoText(n.error())), ErrorKind::kGeneric, n.error()));
    } else if (auto ready = stream_.Wait(true, deadline, cancelled_); !ready) {
      return ready;
    }
  }
  return {};
}

std::expected<size_t, Error> Connection::ReadSome(char* buf, size_t size, Deadline deadline) {
  for (;;) {
    if (ssl_ != nullptr) {
      ERR_clear_error();
      size_t n = 0;
      int rc = SSL_read_ex(ssl_, buf, size, &n);
      if (rc == 1) return n;
      if (SSL_get_error(ssl_, rc) == SSL_ERROR_ZERO_RETURN) return 0;
      if (auto again = TlsWait(rc, "receive", deadline); !again) return Fail(again.error());
      continue;
    }
    auto n = stream_.RecvSome(buf, size);
    if (n) return *n;
    if (n.error() != EAGAIN) {
      return Fail(
          Error(fmt::format("receive: {}", platform::ErrnoText(n.error())), ErrorKind::kGeneric, n.error()));
    }
    if (auto ready = stream_.Wait(false, deadline, cancelled_); !ready) return Fail(ready.error());
  }
}

}  // namespace corvantis::http
