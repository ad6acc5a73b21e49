// Host facts: the operating system and architecture names that the agent reports when it checks in and
// requires of every module manifest, the suffix of executable file names (constants of the build), and
// the machine's network interfaces, its host name, name resolution, and IP address text (the
// operating-system calls behind the system identifier and the fully qualified host name), and the
// memory and load figures a module reports.
//
// Every function may be called from any task; none keeps state between calls.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace corvantis::platform {

// Operating system name and executable suffix.
#if defined(_WIN32)
inline constexpr std::string_view kOs = "windows";
inline constexpr std::string_view kExeSuffix = ".exe";
#elif defined(__linux__)
inline constexpr std::string_view kOs = "linux";
inline constexpr std::string_view kExeSuffix = "";
#else
#error "unsupported operating system"
#endif

// Architecture names as the module builds name them.
#if defined(__x86_64__) || defined(_M_X64)
inline constexpr std::string_view kArch = "amd64";
#elif defined(__aarch64__) || defined(_M_ARM64)
inline constexpr std::string_view kArch = "arm64";
#else
#error "unsupported architecture"
#endif

// One network interface of the machine.
struct NetInterface {
  std::string name;                   // "eth0"
  bool loopback = false;              // carries the loopback flag
  std::vector<uint8_t> hardwareAddr;  // the MAC address; empty when the interface has none
};

// The machine's network interfaces in the order the system lists them (by interface index).
std::expected<std::vector<NetInterface>, Error> Interfaces();

// The system's host name as configured (not looked up).
std::expected<std::string, Error> HostName();

// An IPv4 or IPv6 address. IPv4 addresses (also when written as IPv4-mapped IPv6) hold 4 bytes.
struct IpAddress {
  bool v4 = true;
  std::array<uint8_t, 16> bytes{};  // the first 4 for IPv4

  size_t Size() const { return v4 ? 4 : 16; }
  bool IsLoopback() const;
  // Dotted form for IPv4, the system's compressed form for IPv6 (without brackets).
  std::string String() const;
  bool operator==(const IpAddress&) const = default;
};

// Parses "10.1.2.3" or "fe80::1" (no brackets, no zone); absent when the text is not an address.
std::optional<IpAddress> ParseIp(std::string_view text);

// Forward resolution of `host` through the system's resolver, in the resolver's order, duplicates
// removed.
std::expected<std::vector<IpAddress>, Error> LookupHost(const std::string& host);

// Reverse resolution of `addr`: the names it maps to, as the resolver returns them (possibly with a
// trailing "."). Fails when there is no name.
std::expected<std::vector<std::string>, Error> LookupAddr(const IpAddress& addr);

// The machine's memory, in bytes: all of it, and what programs could still have without swapping.
struct MemoryFigures {
  std::int64_t totalBytes = 0;
  std::int64_t availableBytes = 0;
};
std::expected<MemoryFigures, Error> Memory();

// The 1, 5 and 15 minute load averages. Windows keeps none: an error there.
std::expected<std::array<double, 3>, Error> LoadAverages();

}  // namespace corvantis::platform
