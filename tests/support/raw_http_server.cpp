#include "support/raw_http_server.h"

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <stdexcept>

#include "common/text/text.h"

namespace corvantis::testsupport {

namespace {

#if defined(_WIN32)
using NativeSocket = SOCKET;
constexpr NativeSocket kNoSocket = INVALID_SOCKET;

NativeSocket OpenSocket(int type) {
  // Once per process, before the first socket; never undone (a server task may outlive main).
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) return kNoSocket;
  // WSA_FLAG_NO_HANDLE_INHERIT, like SOCK_CLOEXEC on POSIX, keeps these sockets out of the
  // processes that tests start.
  return WSASocketW(AF_INET, type, 0, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
}
void CloseSocket(NativeSocket s) { closesocket(s); }
// A timeout of -1 waits without limit: only readiness or the wake socket ends a wait.
int PollSockets(pollfd* fds, ULONG n) { return WSAPoll(fds, n, -1); }
#else
using NativeSocket = int;
constexpr NativeSocket kNoSocket = -1;

NativeSocket OpenSocket(int type) { return socket(AF_INET, type | SOCK_CLOEXEC, 0); }
void CloseSocket(NativeSocket s) { close(s); }
int PollSockets(pollfd* fds, nfds_t n) { return poll(fds, n, -1); }
#endif

NativeSocket Native(std::uintptr_t s) { return static_cast<NativeSocket>(s); }

// A socket of `type` bound to an ephemeral port of 127.0.0.1, which goes to `port`; kNoSocket when
// one cannot be had.
NativeSocket BindLoopback(int type, int& port) {
  NativeSocket s = OpenSocket(type);
  if (s == kNoSocket) return kNoSocket;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port is left at 0, so bind takes a free port of the system's choosing; getsockname then
  // reads which one it was.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(s, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    CloseSocket(s);
    return kNoSocket;
  }
  port = ntohs(addr.sin_port);
  return s;
}

NativeSocket Listen(int backlog, int& port) {
  NativeSocket s = BindLoopback(SOCK_STREAM, port);
  if (s != kNoSocket && listen(s, backlog) != 0) {
    CloseSocket(s);
    return kNoSocket;
  }
  return s;
}

}  // namespace

// Cuts the head at each CRLF: "A\r\nB\r\n" gives "A" and "B".
std::vector<std::string> HeadLines(const std::string& head) {
  std::vector<std::string> lines;
  for (size_t pos = 0; pos < head.size();) {
    size_t end = head.find("\r\n", pos);
    lines.push_back(head.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

#if !defined(_WIN32)
int ListenOnLoopback(int backlog, int& port, const std::string& who) {
  const int fd = Listen(backlog, port);
  if (fd < 0) throw std::runtime_error(who + " cannot listen on 127.0.0.1");
  return fd;
}
#endif

RawHttpServer::RawHttpServer(std::string response, bool hold) : response_(std::move(response)), hold_(hold) {
  const NativeSocket listening = Listen(16, port_);
  if (listening == kNoSocket) throw std::runtime_error("raw test server cannot listen on 127.0.0.1");
  const NativeSocket wake = BindLoopback(SOCK_DGRAM, wakePort_);
  if (wake == kNoSocket) {
    CloseSocket(listening);
    throw std::runtime_error("raw test server cannot make its wake-up socket");
  }
  // Members are set only once both sockets exist, so a throw above leaves no socket open.
  listen_ = static_cast<Socket>(listening);
  wake_ = static_cast<Socket>(wake);
  // The thread starts last, after every member Serve reads has been set.
  thread_ = std::thread([this] { Serve(); });
}

RawHttpServer::~RawHttpServer() {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(wakePort_));
  (void)!sendto(Native(wake_), "x", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  // Joining before closing ensures Serve never polls a closed socket.
  thread_.join();
  CloseSocket(Native(listen_));
  CloseSocket(Native(wake_));
}

std::vector<std::string> RawHttpServer::Heads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

std::vector<std::string> RawHttpServer::Bodies() const {
  std::lock_guard lock(mu_);
  return bodies_;
}

bool RawHttpServer::WaitForAnswers(size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mu_);
  return answeredCv_.wait_for(lock, limit, [&] { return answered_ >= n; });
}

bool RawHttpServer::WaitReadable(Socket s) {
  for (;;) {
    pollfd fds[2] = {{Native(s), POLLIN, 0}, {Native(wake_), POLLIN, 0}};
    // A failed poll, such as one interrupted by a signal, is tried again.
    if (PollSockets(fds, 2) < 0) continue;
    // The wake socket is checked first, so shutdown wins even when data is waiting.
    if (fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;
  }
}

void RawHttpServer::Serve() {
  for (;;) {
    if (!WaitReadable(listen_)) return;
    const NativeSocket conn = accept(Native(listen_), nullptr, nullptr);
    if (conn == kNoSocket) continue;
    std::string data;
    char buf[4096];
    size_t head_end = std::string::npos, want = 0;
    for (;;) {
      // The end of the head is searched for on each pass until it is found, then kept.
      if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
        std::string head = data.substr(0, head_end + 2);
        const std::string lower = text::AsciiLower(head);
        size_t cl = lower.find("\r\ncontent-length:");
        // The search runs on a lower-case copy of the same length, so offsets carry over; 17 is
        // the length of "\r\ncontent-length:". With head_end 40 and "Content-Length: 5", want is
        // 40 + 4 + 5 = 49.
        want = head_end + 4 + (cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 17)));
      }
      // Bytes beyond `want` stay in data and end up in the recorded body.
      if (head_end != std::string::npos && data.size() >= want) break;
      if (!WaitReadable(static_cast<Socket>(conn))) {
        CloseSocket(conn);
        return;
      }
      const auto n = recv(conn, buf, sizeof buf, 0);
      // When the peer closes or fails, reading stops; a request without a complete head is not
      // recorded but is still answered and counted.
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    if (head_end != std::string::npos) {
      std::lock_guard lock(mu_);
      heads_.push_back(data.substr(0, head_end + 2));
      bodies_.push_back(data.substr(head_end + 4));
    }
    (void)!send(conn, response_.data(), static_cast<int>(response_.size()), 0);
    {
      std::lock_guard lock(mu_);
      ++answered_;
      answeredCv_.notify_all();
    }
    if (hold_) {
      // Until the destructor: the connection stays open, and nothing more is read from it.
      pollfd wake{Native(wake_), POLLIN, 0};
      // Only the wake socket is watched here; a failed poll is retried.
      while (PollSockets(&wake, 1) < 0) {
      }
      CloseSocket(conn);
      return;
    }
    CloseSocket(conn);
  }
}

}  // namespace corvantis::testsupport
