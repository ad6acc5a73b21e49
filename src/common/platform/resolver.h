// What the shared half of host.h (host.cpp: addresses, their text, name resolution) needs from each
// platform's half (host_posix.cpp, host_win32.cpp). Not part of the layer's interface: nothing outside
// platform/ includes this header.
#pragma once

#include <string>

namespace corvantis::platform::resolver {

// Readies the system's resolver before a lookup (Winsock, started once, on Windows); false when the
// network is not available.
bool Ready();

// The resolver's text for an error code of getaddrinfo or getnameinfo.
std::string ErrorText(int rc);

}  // namespace corvantis::platform::resolver
