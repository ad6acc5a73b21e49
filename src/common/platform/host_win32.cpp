// Host facts on Windows: the adapters from GetAdaptersAddresses, the DNS host name of the machine, and
// name resolution through Winsock (started once, on first use).
#include "common/platform/host.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

// Winsock before <windows.h> (which win32_calls.h includes), and the adapter calls after it.
#include <winsock2.h>
#include <ws2tcpip.h>
// (in this order)
#include <iphlpapi.h>

#include "common/platform/win32_calls.h"

namespace corvantis::platform {

namespace {

// Starts Winsock 2.2 once per process. The function-local static is initialized on the first call,
// safely across threads, and its result is kept, so a failed start is never retried.
bool StartWinsock() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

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

// gai_strerrorW gives the wide reason text for a resolver code, and win32::Narrow converts it for
// the error message.
std::string ResolverText(int rc) { return win32::Narrow(gai_strerrorW(rc)); }

}  // namespace

std::expected<std::vector<NetInterface>, Error> Interfaces() {
  // A first guess of 16 KiB. When it is too small, GetAdaptersAddresses returns
  // ERROR_BUFFER_OVERFLOW and sets size to what it needs, and the next attempt grows the buffer to
  // that size.
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  // Up to 4 attempts, since adapters added between calls can make the new size too small again. An
  // overflow on the last attempt is returned as the error.
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
    // The anycast, multicast and DNS-server lists are never read here, so skipping them only saves
    // room in the buffer.
    rc = GetAdaptersAddresses(AF_UNSPEC,
                              GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                              nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (rc != NO_ERROR) return Fail(win32::SysError("GetAdaptersAddresses", rc));
  struct Indexed {
    ULONG index;
    NetInterface iface;
  };
  std::vector<Indexed> found;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a != nullptr; a = a->Next) {
    NetInterface iface;
    // The adapter's FriendlyName, converted by win32::Narrow. An adapter without one gets an empty
    // name.
    iface.name = win32::Narrow(a->FriendlyName ? a->FriendlyName : L"");
    // Loopback is decided by the adapter's interface type.
    iface.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    iface.hardwareAddr.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
    // IfIndex is 0 for an adapter without IPv4, so its IPv6 index is used for sorting instead.
    found.push_back({a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex, std::move(iface)});
  }
  // stable_sort keeps the system's adapter order among entries with equal indices.
  std::stable_sort(found.begin(), found.end(),
                   [](const Indexed& x, const Indexed& y) { return x.index < y.index; });
  std::vector<NetInterface> out;
  for (Indexed& f : found) out.push_back(std::move(f.iface));
  return out;
}

std::expected<std::string, Error> HostName() {
  wchar_t buf[256] = {};
  // The size is counted in characters, not bytes. On success GetComputerNameExW sets it to the
  // name's length without the terminator, and the string view uses that length.
  DWORD size = sizeof buf / sizeof buf[0];
  // ComputerNameDnsHostname asks for the DNS host name without the domain.
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &size)) {
    return Fail(win32::SysError("gethostname", GetLastError()));
  }
  return win32::Narrow(std::wstring_view(buf, size));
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

std::optional<IpAddress> ParseIp(std::string_view text) {
  std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  uint8_t b[16];
  if (inet_pton(AF_INET6, s.c_str(), b) == 1) return FromV6(b);
  return std::nullopt;
}

std::expected<std::vector<IpAddress>, Error> LookupHost(const std::string& host) {
  // getaddrinfo needs Winsock started, so when it could not be started no call is made.
  if (!StartWinsock()) return Fail(fmt::format("lookup {}: the network is not available", host));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return Fail(fmt::format("lookup {}: {}", host, ResolverText(rc)));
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
  if (!StartWinsock()) return Fail(fmt::format("lookup {}: the network is not available", addr.String()));
  sockaddr_storage ss{};
  int len;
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
  // With NI_NAMEREQD an address without a name is an error, not its numeric text.
  int rc = getnameinfo(reinterpret_cast<sockaddr*>(&ss), len, name, sizeof name, nullptr, 0, NI_NAMEREQD);
  if (rc != 0) return Fail(fmt::format("lookup {}: {}", addr.String(), ResolverText(rc)));
  return std::vector<std::string>{name};
}

std::expected<MemoryFigures, Error> Memory() {
  MEMORYSTATUSEX status{};
  // GlobalMemoryStatusEx requires dwLength to be set to the structure size before the call.
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return Fail(win32::SysError("GlobalMemoryStatusEx", GetLastError()));
  // Both values are in bytes. ullAvailPhys is the physical memory free for use now, and both are
  // cast from unsigned to the signed fields.
  return MemoryFigures{.totalBytes = static_cast<std::int64_t>(status.ullTotalPhys),
                       .availableBytes = static_cast<std::int64_t>(status.ullAvailPhys)};
}

// Always fails, without calling the system.
std::expected<std::array<double, 3>, Error> LoadAverages() { return Fail("Windows keeps no load average"); }

}  // namespace corvantis::platform
