#include "common/platform/host.h"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <limits.h>
#include <net/if.h>
#include <netdb.h>
#include <netpacket/packet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <sstream>

#include "common/platform/descriptors.h"
#include "common/platform/files.h"
#include "common/platform/resolver.h"

namespace corvantis::platform {

namespace {

// Interfaces() sorts by index; getifaddrs lists AF_PACKET entries in link order already, but an
// interface without one (no link-layer entry) still belongs in the list.
struct Entry {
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
    if (a->ifa_name == nullptr) continue;
    auto it = std::find_if(entries.begin(), entries.end(),
                           [&](const Entry& e) { return e.iface.name == a->ifa_name; });
    if (it == entries.end()) {
      entries.push_back({if_nametoindex(a->ifa_name), {a->ifa_name, (a->ifa_flags & IFF_LOOPBACK) != 0, {}}});
      it = entries.end() - 1;
    }
    if (a->ifa_addr != nullptr && a->ifa_addr->sa_family == AF_PACKET) {
      const auto* ll = reinterpret_cast<const sockaddr_ll*>(a->ifa_addr);
      it->iface.hardwareAddr.assign(ll->sll_addr, ll->sll_addr + ll->sll_halen);
    }
  }
  freeifaddrs(list);
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& x, const Entry& y) { return x.index < y.index; });
  std::vector<NetInterface> out;
  out.reserve(entries.size());
  for (auto& e : entries) out.push_back(std::move(e.iface));
  return out;
}

std::expected<std::string, Error> HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) {
    int err = errno;
    return Fail(Error(fmt::format("gethostname: {}", ErrnoText(err)), ErrorKind::kGeneric, err));
  }
  return std::string(buf);
}

bool resolver::Ready() { return true; }

std::string resolver::ErrorText(int rc) { return gai_strerror(rc); }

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
    if (!(fields >> name >> kb)) continue;
    if (name == "MemTotal:") totalKb = kb;
    if (name == "MemAvailable:") availableKb = kb;
  }
  if (totalKb <= 0 || availableKb < 0) return Fail("cannot read /proc/meminfo");
  return MemoryFigures{.totalBytes = totalKb * 1024, .availableBytes = availableKb * 1024};
}

std::expected<std::array<double, 3>, Error> LoadAverages() {
  auto text = ReadWholeFile("/proc/loadavg");
  if (!text) return Fail(text.error());
  std::istringstream fields(*text);
  std::array<double, 3> load{};
  if (!(fields >> load[0] >> load[1] >> load[2])) return Fail("cannot read /proc/loadavg");
  return load;
}

}  // namespace corvantis::platform
