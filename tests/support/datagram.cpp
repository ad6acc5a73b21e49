/*
 * Gives the POSIX side of the test's datagram socket. Address turns a path, or an "@" abstract
 * name, into a sockaddr_un and its length. The constructor binds with it, and SendDatagram uses it
 * for one-shot sends. recvNext waits with poll until a deadline, peeks at the datagram's size,
 * then receives it with room for one passed descriptor. Recv closes any descriptor that came with
 * it, while RecvPassedFile reads that descriptor's file and closes it.
 */
#include "support/datagram.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <stdexcept>

namespace corvantis::testsupport {
namespace {

// The address of a path, or of a name in the abstract namespace when it starts with "@".
sockaddr_un Address(const std::string& path, socklen_t& len) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The check rejects a path that fills sun_path, which keeps one byte for the terminating NUL of
  // a filesystem path.
  if (path.size() >= sizeof(addr.sun_path)) throw std::runtime_error("socket path too long: " + path);
  std::memcpy(addr.sun_path, path.data(), path.size());
  // For "/tmp/s" the length is the offset plus 6, and the NUL added below makes it 7. For "@x" it
  // stays at the offset plus 2 with no NUL, because an abstract name is matched by its exact
  // length.
  len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  if (path[0] == '@') {
    addr.sun_path[0] = '\0';
  } else {
    ++len;
  }
  return addr;
}

}  // namespace

DatagramSocket::DatagramSocket(std::string path) : path_(std::move(path)) {
  fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  socklen_t len = 0;
  sockaddr_un addr = Address(path_, len);
  // A failed socket() also lands here, and errno then comes from socket().
  if (fd_ < 0 || bind(fd_, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    throw std::runtime_error("bind " + path_ + ": " + std::strerror(errno));
  }
}

DatagramSocket::~DatagramSocket() {
  close(fd_);
  // An abstract name has no file to remove.
  if (path_[0] != '@') unlink(path_.c_str());
}

bool DatagramSocket::recvNext(std::chrono::milliseconds limit, std::string& text, int& fd) {
  pollfd p{fd_, POLLIN, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // A remaining time of zero still polls once without blocking; only a negative one gives up.
    if (left.count() < 0) return false;
    int rc = poll(&p, 1, static_cast<int>(left.count()));
    // The loop retries after a signal, with the remaining time computed again.
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    // The size of the datagram waiting, so that a large one is received whole.
    ssize_t size = recv(fd_, nullptr, 0, MSG_PEEK | MSG_TRUNC);
    if (size < 0) continue;
    text.assign(static_cast<size_t>(size), '\0');
    iovec iov{text.data(), text.size()};
    // The buffer holds exactly one int descriptor and is aligned as CMSG_FIRSTHDR expects.
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    // MSG_CMSG_CLOEXEC keeps received descriptors out of processes the test starts.
    ssize_t n = recvmsg(fd_, &msg, MSG_CMSG_CLOEXEC);
    if (n < 0) continue;
    text.resize(static_cast<size_t>(n));
    fd = -1;
    // If several SCM_RIGHTS headers arrive, the last one's descriptor is kept.
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_RIGHTS)
        std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
    }
    return true;
  }
}

std::optional<std::string> DatagramSocket::Recv(std::chrono::milliseconds limit) {
  std::string text;
  int fd = -1;
  if (!recvNext(limit, text, fd)) return std::nullopt;
  if (fd >= 0) close(fd);
  return text;
}

std::optional<std::string> DatagramSocket::RecvPassedFile(std::chrono::milliseconds limit) {
  std::string text;
  int fd = -1;
  if (!recvNext(limit, text, fd) || fd < 0) return std::nullopt;
  std::string contents;
  char buf[65536];
  for (off_t at = 0;;) {
    // pread reads from offset 0 whatever the descriptor's shared offset is, so a file the sender
    // has already written through is read from its start.
    ssize_t n = pread(fd, buf, sizeof(buf), at);
    // Reading stops at the end of the file or on an error.
    if (n <= 0) break;
    contents.append(buf, static_cast<size_t>(n));
    at += n;
  }
  close(fd);
  return contents;
}

bool SendDatagram(const std::string& path, const std::string& text) {
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  socklen_t len = 0;
  sockaddr_un addr = Address(path, len);
  // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE, and the send counts only when every
  // byte went out.
  bool sent = sendto(fd, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&addr),
                     len) == static_cast<ssize_t>(text.size());
  close(fd);
  return sent;
}

}  // namespace corvantis::testsupport
