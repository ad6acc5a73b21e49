/*
 * Implements TcpStream on POSIX sockets. Connect builds the socket address from the IpAddress
 * bytes and opens a non-blocking socket. When connect does not finish at once, it waits for
 * writability through WaitFd and then reads the outcome from SO_ERROR. SendSome and RecvSome retry
 * interrupted calls and fold EWOULDBLOCK into EAGAIN. Wait hands the stream's descriptor to the
 * same WaitFd loop, which asks the cancel callback before each poll.
 */
#include "common/platform/net.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "common/platform/descriptors.h"

namespace corvantis::platform {

namespace {

// Milliseconds until `deadline` for poll(2), rounded up so that a wait never ends before it.
int PollTimeout(TcpStream::Deadline deadline) {
  // With 1.2 ms left, ceil gives 2 ms, so poll cannot return before the deadline; a deadline
  // already past gives 0, a poll that only checks readiness; the cap of 1<<30 ms keeps the count
  // within int.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left.count(), 1 << 30));
}

// Any positive poll result ends the wait, including error or hang-up, which poll reports even when
// they were not asked for; EINTR and the end of a cancel slice simply go round the loop again.
Status WaitFd(int fd, short events, TcpStream::Deadline deadline, const TcpStream::Cancelled& cancelled) {
  for (;;) {
    if (cancelled && cancelled()) return Fail("cancelled", ErrorKind::kCancelled);
    pollfd p{fd, events, 0};
    // A cancellable wait looks at its flag again after every slice.
    const TcpStream::Deadline until =
        cancelled ? std::min(deadline, std::chrono::steady_clock::now() + TcpStream::kCancelSlice) : deadline;
    int rc = poll(&p, 1, PollTimeout(until));
    if (rc > 0) return {};
    if (rc < 0 && errno != EINTR) return Fail(fmt::format("poll: {}", ErrnoText(errno)));
    // A zero from poll may only mean a slice ended; the wait fails only once the real deadline has
    // passed, e.g. with 50 ms left and 20 ms slices the loop polls for 20, 20 and 10 ms.
    if (rc == 0 && std::chrono::steady_clock::now() >= deadline)
      return Fail("timed out", ErrorKind::kTimeout);
  }
}

}  // namespace

std::expected<TcpStream, Error> TcpStream::Connect(const IpAddress& addr, uint16_t port, Deadline deadline,
                                                   const Cancelled& cancelled) {
  sockaddr_storage ss{};
  socklen_t len;
  if (addr.v4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    std::memcpy(&sin->sin_addr, addr.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    std::memcpy(&sin6->sin6_addr, addr.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  auto failed = [&](int err) {
    return Fail(Error(fmt::format("connect to {} port {}: {}", addr.String(), port, ErrnoText(err)),
                      ErrorKind::kGeneric, err));
  };
  int fd = socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(errno);
  // Owning the descriptor from here means every failure return below closes it.
  TcpStream stream(fd);
  int one = 1;
  // A failure to turn Nagle's algorithm off is ignored; the connection works without it.
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    // A non-blocking connect normally reports EINPROGRESS, and an interrupted one carries on in
    // the background, so both go on to wait for the outcome.
    if (errno != EINPROGRESS && errno != EINTR) return failed(errno);
    if (auto ready = WaitFd(fd, POLLOUT, deadline, cancelled); !ready) return Fail(ready.error());
    int err = 0;
    socklen_t errlen = sizeof err;
    // Writability only says the attempt ended; SO_ERROR tells whether it succeeded, e.g.
    // ECONNREFUSED becomes the "connection refused" message.
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errlen) != 0) err = errno;
    if (err != 0) return failed(err);
  }
  return stream;
}

TcpStream::TcpStream(TcpStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
  // The self check keeps a self-move from closing the descriptor it is about to keep.
  if (this != &other) {
    if (fd_ >= 0) CloseFd(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

TcpStream::~TcpStream() {
  if (fd_ >= 0) CloseFd(fd_);
}

std::expected<size_t, int> TcpStream::SendSome(std::string_view data) {
  for (;;) {
    ssize_t n = send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) return static_cast<size_t>(n);
    // EWOULDBLOCK is reported as EAGAIN so callers test one value where the two differ.
    if (errno != EINTR) return std::unexpected(errno == EWOULDBLOCK ? EAGAIN : errno);
  }
}

std::expected<size_t, int> TcpStream::RecvSome(char* buf, size_t size) {
  for (;;) {
    ssize_t n = recv(fd_, buf, size, 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return std::unexpected(errno == EWOULDBLOCK ? EAGAIN : errno);
  }
}

Status TcpStream::Wait(bool write, Deadline deadline, const Cancelled& cancelled) {
  return WaitFd(fd_, write ? POLLOUT : POLLIN, deadline, cancelled);
}

}  // namespace corvantis::platform
