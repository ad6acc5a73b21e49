// Windows has no datagram sockets bound to a path: the socket is a UDP one on 127.0.0.1 with a port the
// system picks, and the file at the path holds that port for the senders. What the tests send through
// it (a fake agent's events) reads the same as on POSIX; descriptors cannot travel with a datagram, so
// RecvPassedFile has no Windows side.
#include "support/datagram.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace corvantis::testsupport {
namespace {

void StartSockets() {
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  if (!started) throw std::runtime_error("WSAStartup failed");
}

sockaddr_in Loopback(unsigned short port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  return addr;
}

SOCKET Socket(int fd) { return static_cast<SOCKET>(fd); }

}  // namespace

DatagramSocket::DatagramSocket(std::string path) : path_(std::move(path)) {
  StartSockets();
  if (path_.starts_with("@")) throw std::runtime_error("bind " + path_ + ": Windows has no abstract names");
  if (std::filesystem::exists(path_)) throw std::runtime_error("bind " + path_ + ": file exists");
  const SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  sockaddr_in addr = Loopback(0);
  int len = sizeof addr;
  if (s == INVALID_SOCKET || bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    const int err = WSAGetLastError();
    if (s != INVALID_SOCKET) closesocket(s);
    throw std::runtime_error("bind " + path_ + ": error " + std::to_string(err));
  }
  // A socket is a kernel handle, small enough for the descriptor's int.
  fd_ = static_cast<int>(s);
  std::ofstream(path_) << ntohs(addr.sin_port) << "\n";
}

DatagramSocket::~DatagramSocket() {
  closesocket(Socket(fd_));
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

bool DatagramSocket::recvNext(std::chrono::milliseconds limit, std::string& text, int& fd) {
  fd = -1;
  WSAPOLLFD p{Socket(fd_), POLLRDNORM, 0};
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    if (WSAPoll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    // The largest datagram UDP carries, so that each is received whole.
    text.assign(65536, '\0');
    const int n = recv(Socket(fd_), text.data(), static_cast<int>(text.size()), 0);
    if (n < 0) continue;
    text.resize(static_cast<size_t>(n));
    return true;
  }
}

std::optional<std::string> DatagramSocket::Recv(std::chrono::milliseconds limit) {
  std::string text;
  int fd = -1;
  if (!recvNext(limit, text, fd)) return std::nullopt;
  return text;
}

bool SendDatagram(const std::string& path, const std::string& text) {
  StartSockets();
  unsigned port = 0;
  if (!(std::ifstream(path) >> port) || port == 0 || port > 65535) return false;
  const SOCKET s = WSASocketW(AF_INET, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return false;
  const sockaddr_in addr = Loopback(static_cast<unsigned short>(port));
  const bool sent =
      sendto(s, text.data(), static_cast<int>(text.size()), 0, reinterpret_cast<const sockaddr*>(&addr),
             sizeof addr) == static_cast<int>(text.size());
  closesocket(s);
  return sent;
}

}  // namespace corvantis::testsupport
