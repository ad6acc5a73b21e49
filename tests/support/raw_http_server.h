// A bare HTTP listener of our own on 127.0.0.1, on every platform (it needs no server library): for
// checking the bytes of a request on the wire and for servers that answer with fixed bytes, or never.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvantis::testsupport {

// The lines of a request or response head ("GET /x HTTP/1.1", "Host: ...", ...), without their CRLF.
std::vector<std::string> HeadLines(const std::string& head);

#if !defined(_WIN32)
// A listening TCP socket on 127.0.0.1 at a port of the system's choosing, which goes to `port`; throws
// std::runtime_error naming `who` when it cannot be had. For the wire tests, which drive the Linux
// exchange over sockets of their own.
int ListenOnLoopback(int backlog, int& port, const std::string& who);
#endif

// A bare listener on 127.0.0.1 for checking the bytes of a request on the wire: the request line and
// the header fields exactly as sent, in order, empty values included. For every connection it reads one
// request (the head and a Content-Length body), records it, answers with the fixed `response` and
// closes the connection. One connection at a time; Heads() and Bodies() are safe from any thread.
// With `hold`, the connection stays open after the response until the server is destroyed: a server
// that never finishes its answer (a stalled download; with an empty response, a silent intake).
class RawHttpServer {
 public:
  explicit RawHttpServer(std::string response = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                         bool hold = false);
  ~RawHttpServer();
  RawHttpServer(const RawHttpServer&) = delete;
  RawHttpServer& operator=(const RawHttpServer&) = delete;

  int Port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The head of every request: from the request line to the last header line, each line ended by
  // "\r\n" (the blank line is left out).
  std::vector<std::string> Heads() const;
  std::vector<std::string> Bodies() const;
  // Waits until `n` requests have been answered (with `hold`: their responses written); false when
  // `limit` passes first.
  bool WaitForAnswers(size_t n, std::chrono::milliseconds limit) const;

 private:
  // A socket: a descriptor on POSIX, a SOCKET on Windows.
  using Socket = std::uintptr_t;

  void Serve();
  // Waits until `s` is readable: false when the wake-up came first.
  bool WaitReadable(Socket s);

  std::string response_;
  bool hold_ = false;
  Socket listen_;
  Socket wake_;       // a datagram socket on 127.0.0.1 the destructor sends to, to end Serve()
  int wakePort_ = 0;  // its port
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> heads_;   // guarded by mu_
  std::vector<std::string> bodies_;  // guarded by mu_
  size_t answered_ = 0;              // guarded by mu_
  mutable std::condition_variable answeredCv_;
};

}  // namespace corvantis::testsupport
