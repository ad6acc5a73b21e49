// The byte stream under one exchange of our own HTTP/1.1 client (the Linux one): a TCP connection, with
// TLS on top for https. Internal to the http package.
//
// A Connection belongs to one exchange on one task. With TLS, its SSL state and SSL_CTX (and so the
// certificate store it loaded) live exactly as long as the Connection: nothing TLS-related stays
// allocated between exchanges. The TLS library's process-wide state is set up on the first https
// exchange and never torn down, so an agent that speaks only plain http never sets it up at all.
//
// Every operation is bounded by the exchange's deadline; running out of time fails with
// ErrorKind::kTimeout (the caller puts its own text on it). A connection made with a cancel signal
// also gives up every wait within a moment of that signal's raise, with ErrorKind::kCancelled. Every
// other failure is ErrorKind::kGeneric with a text that says what went wrong ("receive: connection reset
// by peer").
//
// End of stream under TLS: a read that meets the end of the TCP stream before the peer's close_notify
// fails ("receive: the TLS stream ended without close_notify"); it never looks like a clean end. A body
// framed by a length or by chunks is read to its end without reading further, so it needs no
// close_notify; a body that runs until the close does, or it may have been cut short by anyone on the
// path.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/http/wire.h"
#include "common/platform/net.h"
#include "common/sync/signal.h"

namespace corvantis::http {

// The waits of an exchange that `cancel` (may be null: never) calls off.
platform::TcpStream::Cancelled CancelledBy(const sync::Signal* cancel);

class Connection {
 public:
  // `cancel` (may be null) must outlive the connection.
  explicit Connection(platform::TcpStream stream, const sync::Signal* cancel = nullptr)
      : stream_(std::move(stream)), cancelled_(CancelledBy(cancel)) {}
  ~Connection();
  // The TLS state points back at the connection: it stays where it was made.
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Starts TLS over the connection and checks the peer's certificate chain against `caFile` (a PEM
  // file; empty: the system's store). With `address`, the certificate must name that IP address and
  // no SNI is sent; without, `host` is a DNS name, sent as SNI and checked against the certificate as
  // a name only (never read as an address).
  Status StartTls(const std::string& host, const std::optional<platform::IpAddress>& address,
                  const std::string& caFile, Deadline deadline);

  // Sends all of `data`.
  Status WriteAll(std::string_view data, Deadline deadline);
  // Receives at least one byte into `buf`, at most `size`: the count, or 0 at the end of the stream.
  std::expected<size_t, Error> ReadSome(char* buf, size_t size, Deadline deadline);

 private:
  friend struct SocketBio;
  Status TlsWait(int rc, std::string_view op, Deadline deadline);

  platform::TcpStream stream_;
  platform::TcpStream::Cancelled cancelled_;
  int lastErrno_ = 0;  // the error number of the socket call that failed last (for the texts)
  bool eof_ = false;   // the TCP stream has ended (what the TLS library asks its BIO)
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// A connection's reads within one deadline, as a ByteSource.
class ConnectionSource : public ByteSource {
 public:
  ConnectionSource(Connection& connection, Deadline deadline)
      : connection_(connection), deadline_(deadline) {}
  std::expected<size_t, Error> ReadSome(char* buf, size_t size) override {
    return connection_.ReadSome(buf, size, deadline_);
  }

 private:
  Connection& connection_;
  Deadline deadline_;
};

}  // namespace corvantis::http
