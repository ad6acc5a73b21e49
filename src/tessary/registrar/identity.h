// Who this machine is: the system identifier and the host name sent with every check-in.
//
// The system identifier ties the agent's registration to the machine. It is computed once, the first
// time SystemId() is called — the agent's entry point calls it before it starts any task — and never
// changes for the life of the process. It is the value of CORVANTIS_SYSTEM_ID_OVERRIDE when that is in
// the environment, otherwise the MD5 (32 lowercase hexadecimal digits) of the machine's identifying
// bytes: the hardware address of the first non-loopback interface, else the host name, else "Unknown".
//
// The host name, on the other hand, is looked up afresh at every check-in (FullyQualifiedHostName).
// All functions may be called from any task.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"
#include "common/platform/host.h"

namespace corvantis::tessary::registrar {

// The machine's identifying bytes: the hardware address of the first interface without the loopback
// flag, in the order the system lists them (down interfaces count; an empty address gives the empty
// byte string); when there is none, the host name; when that cannot be read either, "Unknown". A
// failure to list the interfaces counts as an empty list.
std::string SystemUniqueBytes();
// The same rule over given facts.
std::string SystemUniqueBytesFrom(const std::expected<std::vector<platform::NetInterface>, Error>& interfaces,
                                  const std::expected<std::string, Error>& hostName);

// The system identifier: the rest of the first environment entry that begins with
// "CORVANTIS_SYSTEM_ID_OVERRIDE=" (verbatim, possibly empty), else the MD5 of SystemUniqueBytes() as 32
// lowercase hexadecimal digits.
std::string MakeSystemId();
// The same rule over a given environment (entries "NAME=value" in order) and identifying bytes.
std::string MakeSystemIdFrom(const std::vector<std::string>& environment, std::string_view unique_bytes);

// The process-wide system identifier: MakeSystemId() of the first call, returned unchanged ever after.
const std::string& SystemId();

// The operating-system calls behind FullyQualifiedHostName, replaceable so that tests never wait on a
// resolver. The defaults are the platform's.
struct HostResolver {
  std::function<std::expected<std::string, Error>()> hostName = platform::HostName;
  std::function<std::expected<std::vector<platform::IpAddress>, Error>(const std::string&)> lookupHost =
      platform::LookupHost;
  std::function<std::expected<std::vector<std::string>, Error>(const platform::IpAddress&)> lookupAddr =
      platform::LookupAddr;
};

// The host name sent at check-in: the system's host name ("unknown" when it cannot be read), resolved
// to its addresses; the first IPv4 address among them is looked up in reverse and its first name, less
// one trailing ".", is the result. Whenever a step fails or finds nothing (no IPv4 address, no reverse
// name), the plain host name is the result.
std::string FullyQualifiedHostName(const HostResolver& resolver = {});

}  // namespace corvantis::tessary::registrar
