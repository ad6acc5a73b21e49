// The parts of host.h that are the same on every platform: addresses and their text, and name
// resolution through the system's resolver (getaddrinfo and getnameinfo have one interface on both).
// Each platform's half readies the resolver and names its errors (resolver.h).
#include "common/platform/host.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include "common/platform/resolver.h"

namespace corvantis::platform {

namespace {

// The address in 16 bytes of IPv6, IPv4-mapped ones as IPv4.
IpAddress FromV6(const uint8_t* b) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  IpAddress ip;
  if (std::memcmp(b, kMapped, sizeof kMapped) == 0) {
    std::copy(b + 12, b + 16, ip.bytes.begin());
    return ip;
  }
  // Any other address, ::1 included, stays IPv6 with all 16 bytes.
  ip.v4 = false;
  std::copy(b, b + 16, ip.bytes.begin());
  return ip;
}

}  // namespace

bool IpAddress::IsLoopback() const {
  if (v4) return bytes[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoopback6;
}

std::string IpAddress::String() const {
  // INET6_ADDRSTRLEN holds the longest IPv6 text and its terminator, so any IPv4 text fits as
  // well.
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddress> ParseIp(std::string_view text) {
  std::string s(text);
  IpAddress ip;
  // IPv4 is tried first. inet_pton returns 1 only for text it accepts, so "fe80::1" falls through
  // to the IPv6 parse.
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  uint8_t b[16];
  if (inet_pton(AF_INET6, s.c_str(), b) == 1) return FromV6(b);
  return std::nullopt;
}

std::expected<std::vector<IpAddress>, Error> LookupHost(const std::string& host) {
  // When resolver::Ready reports false, the lookup fails before getaddrinfo is called.
  if (!resolver::Ready()) return Fail(fmt::format("lookup {}: the network is not available", host));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // AF_UNSPEC brings back both families. Asking for stream sockets only keeps getaddrinfo from
  // repeating each address once per socket type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return Fail(fmt::format("lookup {}: {}", host, resolver::ErrorText(rc)));
  }
  std::vector<IpAddress> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    IpAddress ip;
    if (a->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      std::memcpy(ip.bytes.data(), &sin->sin_addr, 4);
    } else if (a->ai_family == AF_INET6) {
      ip = FromV6(reinterpret_cast<const sockaddr_in6*>(a->ai_addr)->sin6_addr.s6_addr);
    } else {
      continue;
    }
    // The linear search keeps the resolver's order. It drops an address the resolver lists again,
    // including an IPv4 address that also comes back in its mapped IPv6 form, since FromV6 makes
    // the two equal.
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  freeaddrinfo(res);
  // A result holding only other families also ends up empty, and is reported as a missing host.
  if (out.empty()) return Fail(fmt::format("lookup {}: no such host", host));
  return out;
}

std::expected<std::vector<std::string>, Error> LookupAddr(const IpAddress& addr) {
  if (!resolver::Ready()) return Fail(fmt::format("lookup {}: the network is not available", addr.String()));
  sockaddr_storage ss{};
  socklen_t len;
  if (addr.v4) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    std::memcpy(&sin->sin_addr, addr.bytes.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    std::memcpy(&sin6->sin6_addr, addr.bytes.data(), 16);
    len = sizeof(sockaddr_in6);
  }
  char name[NI_MAXHOST] = {};
  // NI_NAMEREQD makes getnameinfo fail for an address without a name rather than return its
  // numeric text, so the result holds exactly one name.
  int rc = getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, name, sizeof name, nullptr, 0, NI_NAMEREQD);
  if (rc != 0) return Fail(fmt::format("lookup {}: {}", addr.String(), resolver::ErrorText(rc)));
  return std::vector<std::string>{name};
}

}  // namespace corvantis::platform
