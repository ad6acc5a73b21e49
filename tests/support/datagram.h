// A datagram socket the test owns: bound to a path (AF_UNIX), it receives what child processes report
// (a fake agent's events, the service notifications of the base program). Receiving waits for the next
// datagram up to a limit, so tests are ordered by what arrives, never by sleeps. On Windows the socket is
// a UDP one on 127.0.0.1 whose port the file at the path holds (datagram_win32.cpp): the same for the
// senders, without abstract names or passed descriptors.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace corvantis::testsupport {

class DatagramSocket {
 public:
  // Binds a new socket at `path` (which must not exist yet), or at a name in the abstract namespace when
  // `path` starts with "@".
  explicit DatagramSocket(std::string path);
  ~DatagramSocket();
  DatagramSocket(const DatagramSocket&) = delete;
  DatagramSocket& operator=(const DatagramSocket&) = delete;

  const std::string& path() const { return path_; }
  // The next datagram, or nothing when none arrived within `limit`.
  std::optional<std::string> Recv(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // The contents of the file whose descriptor came with the next datagram (SCM_RIGHTS), read from its
  // start; nothing when no datagram arrived within `limit` or it carried no descriptor.
  std::optional<std::string> RecvPassedFile(std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  // Receives the next datagram into `text` and the descriptor it carried, if any, into `fd` (-1 when
  // none); false when none arrived within `limit`.
  bool recvNext(std::chrono::milliseconds limit, std::string& text, int& fd);

  std::string path_;
  int fd_ = -1;
};

// Sends `text` as one datagram to the socket bound at `path`; false when nothing receives there.
bool SendDatagram(const std::string& path, const std::string& text);

}  // namespace corvantis::testsupport
