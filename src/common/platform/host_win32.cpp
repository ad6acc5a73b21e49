// Host facts on Windows: the adapters from GetAdaptersAddresses, the DNS host name of the machine, and
// the resolver's start (Winsock, once, on first use) and error texts for the shared lookups (host.cpp).
#include "common/platform/host.h"

#include <fmt/format.h>

#include <algorithm>

// Winsock before <windows.h> (which win32_calls.h includes), and the adapter calls after it.
#include <winsock2.h>
#include <ws2tcpip.h>
// (in this order)
#include <iphlpapi.h>

#include "common/platform/resolver.h"
#include "common/platform/win32_calls.h"

namespace corvantis::platform {

std::expected<std::vector<NetInterface>, Error> Interfaces() {
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG rc = ERROR_BUFFER_OVERFLOW;
  for (int attempt = 0; attempt < 4 && rc == ERROR_BUFFER_OVERFLOW; ++attempt) {
    buf.resize(size);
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
    iface.name = win32::Narrow(a->FriendlyName ? a->FriendlyName : L"");
    iface.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    iface.hardwareAddr.assign(a->PhysicalAddress, a->PhysicalAddress + a->PhysicalAddressLength);
    found.push_back({a->IfIndex != 0 ? a->IfIndex : a->Ipv6IfIndex, std::move(iface)});
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const Indexed& x, const Indexed& y) { return x.index < y.index; });
  std::vector<NetInterface> out;
  for (Indexed& f : found) out.push_back(std::move(f.iface));
  return out;
}

std::expected<std::string, Error> HostName() {
  wchar_t buf[256] = {};
  DWORD size = sizeof buf / sizeof buf[0];
  if (!GetComputerNameExW(ComputerNameDnsHostname, buf, &size)) {
    return Fail(win32::SysError("gethostname", GetLastError()));
  }
  return win32::Narrow(std::wstring_view(buf, size));
}

bool resolver::Ready() {
  static const bool started = [] {
    WSADATA data{};
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}

std::string resolver::ErrorText(int rc) { return win32::Narrow(gai_strerrorW(rc)); }

std::expected<MemoryFigures, Error> Memory() {
  MEMORYSTATUSEX status{};
  status.dwLength = sizeof status;
  if (!GlobalMemoryStatusEx(&status)) return Fail(win32::SysError("GlobalMemoryStatusEx", GetLastError()));
  return MemoryFigures{.totalBytes = static_cast<std::int64_t>(status.ullTotalPhys),
                       .availableBytes = static_cast<std::int64_t>(status.ullAvailPhys)};
}

std::expected<std::array<double, 3>, Error> LoadAverages() { return Fail("Windows keeps no load average"); }

}  // namespace corvantis::platform
