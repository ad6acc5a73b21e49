// The byte stream under one exchange: a TCP connection, with TLS on top for https, and the buffered
// reading that response heads and bodies are parsed from. Internal to the http package.
//
// A Connection belongs to one exchange on one task. With TLS, its SSL state and SSL_CTX (and so the
// certificate store it loaded) live exactly as long as the Connection: nothing TLS-related stays
// allocated between exchanges. The TLS library's process-wide state is set up on the first https
// exchange and never torn down, so an agent that speaks only plain http never sets it up at all.
//
// Every operation is bounded by the exchange's deadline; running out of time fails with
// ErrorKind::kTimeout (the caller puts its own text on it), every other failure is ErrorKind::kGeneric
// with a text that says what went wrong ("receive: connection reset by peer").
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
#include "common/platform/net.h"

namespace corvantis::http {

using Deadline = std::chrono::steady_clock::time_point;

class Connection {
 public:
  explicit Connection(platform::TcpStream stream) : stream_(std::move(stream)) {}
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
  int lastErrno_ = 0;  // the error number of the socket call that failed last (for the texts)
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
};

// What has arrived on a connection and not been used yet.
class Input {
 public:
  Input(Connection& connection, Deadline deadline);

  // The bytes at hand.
  std::string_view Available() const { return {buf_.data() + begin_, end_ - begin_}; }
  // Drops the first `n` bytes at hand.
  void Consume(size_t n) { begin_ += n; }
  // Receives more: false at the end of the stream. Needs room, which there always is while fewer than
  // kCapacity - kReadSize bytes are at hand.
  std::expected<bool, Error> More();

  static constexpr size_t kReadSize = 64 * 1024;
  static constexpr size_t kCapacity = 2 * kReadSize;

 private:
  Connection& connection_;
  Deadline deadline_;
  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
};

}  // namespace corvantis::http
