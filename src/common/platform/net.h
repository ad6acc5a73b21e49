// TCP connections for the HTTP layer: connecting within a deadline, and the non-blocking send, receive
// and readiness wait that a request/response exchange (plain or under TLS) is driven by.
//
// A TcpStream owns one connected, close-on-exec, non-blocking socket with Nagle's algorithm off; the
// destructor closes it. One task uses a stream at a time. Sending never raises SIGPIPE: a peer that has
// gone away is an error value (EPIPE), whatever the process does with that signal.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <string_view>

#include "common/errors/error.h"
#include "common/platform/host.h"

namespace corvantis::platform {

class TcpStream {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  // Asked before a wait and then every kCancelSlice while it lasts: once it says true, the wait ends
  // with "cancelled", ErrorKind::kCancelled. Unset: only the deadline ends a wait.
  using Cancelled = std::function<bool()>;
  static constexpr std::chrono::milliseconds kCancelSlice{20};

  // Connects to `addr` on `port`. At the deadline the attempt is given up with ErrorKind::kTimeout;
  // any other failure is "connect to <addr> port <port>: <reason>" ("connection refused").
  static std::expected<TcpStream, Error> Connect(const IpAddress& addr, uint16_t port, Deadline deadline,
                                                 const Cancelled& cancelled = {});

  TcpStream(TcpStream&& other) noexcept;
  TcpStream& operator=(TcpStream&& other) noexcept;
  ~TcpStream();

  // Sends what the socket takes now: the count sent, or the error number (EAGAIN when it takes
  // nothing yet, EPIPE or ECONNRESET when the peer is gone).
  std::expected<size_t, int> SendSome(std::string_view data);
  // Receives what has arrived, at most `size` bytes: the count, 0 at the end of the stream, or the error
  // number (EAGAIN when nothing has arrived yet).
  std::expected<size_t, int> RecvSome(char* buf, size_t size);

  // Waits until the socket can be read (or written, with `write`), or has failed or been closed by the
  // peer (the next call then tells which). Fails with ErrorKind::kTimeout at the deadline, or with
  // ErrorKind::kCancelled when `cancelled` says so.
  Status Wait(bool write, Deadline deadline, const Cancelled& cancelled = {});

 private:
  explicit TcpStream(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace corvantis::platform
