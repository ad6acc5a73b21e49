/*
 * Linux host facts: interfaces from getifaddrs, the configured host name, address text and
 * resolution through getaddrinfo and getnameinfo, and memory and load figures read from /proc.
 * Interfaces folds the per-address entries of getifaddrs into one entry per interface name, takes
 * the MAC from the link-layer entry and orders the result by interface index. ParseIp and
 * LookupHost both pass IPv6 bytes through FromV6, so an IPv4-mapped address compares equal to the
 * plain IPv4 one. No call keeps state for the next.
 */
#include "common/platform/host.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>

#include "common/platform/descriptors.h"
#include "common/platform/files.h"

namespace corvantis::platform {

namespace {

// Interfaces() sorts by index; getifaddrs lists AF_PACKET entries in link order already, but an
// interface without one (no link-layer entry) still belongs in the list.
struct Entry {
  // Comes from if_nametoindex, which gives 0 when the name cannot be found; such interfaces sort
  // first.
  unsigned index;
  NetInterface iface;
};

}  // namespace

std::expected<std::vector<NetInterface>, Error> Interfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) {
    int err = errno;
    return Fail(Error(fmt::format("route ip+net: {}", ErrnoText(err)), ErrorKind::kGeneric, err));
  }
  std::vector<Entry> entries;
  for (ifaddrs* a = list; a != nullptr; a = a->ifa_next) {
    // An entry without a name cannot be matched to an interface and is skipped.
    if (a->ifa_name == nullptr) continue;
    // getifaddrs gives one entry per address, so an eth0 with an IPv4, an IPv6 and a link-layer
    // entry appears three times. The name groups these, and the first entry seen sets the index
    // and the loopback flag.
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.iface.name == a->ifa_name; });
    if (it == entries.end()) {
      entries.push_back({if_nametoindex(a->ifa_name), {a->ifa_name, (a->ifa_flags & IFF_LOOPBACK) != 0, {}}});
      it = entries.end() - 1;
    }
    // Only the AF_PACKET entry carries a hardware address: sll_halen bytes of sll_addr, which is 6
    // for Ethernet. An interface without such an entry keeps an empty address.
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      it->iface.hardwareAddr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
    }
  }
  freeifaddrs(list);
  // stable_sort keeps the getifaddrs order among interfaces with the same index, such as several
  // with index 0.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& x, const Entry& y) { return x.index < y.index; });
  std::vector<NetInterface> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.iface));
  return out;
}

std::expected<std::string, Error> HostName() {
  // The buffer is one byte longer than the longest host name and zeroed. Passing one byte less
  // than its size leaves a terminator at the end even when gethostname truncates without writing
  // one.
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) {
    int err = errno;
    return Fail(Error(fmt::format("gethostname: {}", ErrnoText(err)), ErrorKind::kGeneric, err));
  }
  return std::string(buf);
}

bool IpAddress::IsLoopback() const {
  if (v4) return bytes[0] == 127;
  static constexpr std::array<uint8_t, 16> kLoopback6{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return bytes == kLoopback6;
}

std::string IpAddress::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

namespace {

IpAddress FromV6(const uint8_t* b) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  IpAddress ip;
  if (std::memcmp(b, kMapped, sizeof kMapped) == 0) {
    std::copy(b + 12, b + 16, ip.bytes.begin());
    return ip;
  }
  ip.v4 = false;
  std::copy(b, b + 16, ip.bytes.begin());
  return ip;
}

}  // namespace

std::optional<IpAddress> ParseIp(std::string_view text) {
  std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  uint8_t b[16];
  if (inet_pton(AF_INET6, s.c_str(), b) == 1) return FromV6(b);
  return std::nullopt;
}

std::expected<std::vector<IpAddress>, Error> LookupHost(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    // rc is a resolver code, not an errno value, so gai_strerror supplies its text.
    return Fail(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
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
    if (std::find(out.begin(), out.end(), ip) == out.end()) out.push_back(ip);
  }
  freeaddrinfo(res);
  if (out.empty()) return Fail(fmt::format("lookup {}: no such host", host));
  return out;
}

std::expected<std::vector<std::string>, Error> LookupAddr(const IpAddress& addr) {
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
  int rc = getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, name, sizeof name, nullptr, 0, NI_NAMEREQD);
  if (rc != 0) return Fail(fmt::format("lookup {}: {}", addr.String(), gai_strerror(rc)));
  return std::vector<std::string>{name};
}

// From /proc/meminfo: MemTotal and MemAvailable, in kB.
std::expected<MemoryFigures, Error> Memory() {
  auto text = ReadWholeFile("/proc/meminfo");
  if (!text) return Fail(text.error());
  std::istringstream lines(*text);
  std::string line;
  long long totalKb = -1, availableKb = -1;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string name;
    long long kb = 0;
    // A line reads like "MemTotal:       16318268 kB": the name with its colon, then the number.
    // The unit is not read, and lines that do not start with a word and a number are skipped.
    if (!(fields >> name >> kb)) continue;
    if (name == "MemTotal:") totalKb = kb;
    if (name == "MemAvailable:") availableKb = kb;
  }
  // -1 marks a line that was not found, so a file without a MemAvailable line fails here instead
  // of reporting zero.
  if (totalKb <= 0 || availableKb < 0) return Fail("cannot read /proc/meminfo");
  // The figures are in units of 1024 bytes: 16318268 kB gives 16709906432 bytes.
  return MemoryFigures{.totalBytes = totalKb * 1024, .availableBytes = availableKb * 1024};
}

std::expected<std::array<double, 3>, Error> LoadAverages() {
  auto text = ReadWholeFile("/proc/loadavg");
  if (!text) return Fail(text.error());
  std::istringstream fields(*text);
  std::array<double, 3> load{};
  // The file starts with the three averages, as in "0.52 0.58 0.59 1/389 12345"; the fields after
  // them are not read.
  if (!(fields >> load[0] >> load[1] >> load[2])) return Fail("cannot read /proc/loadavg");
  return load;
}

}  // namespace corvantis::platform
