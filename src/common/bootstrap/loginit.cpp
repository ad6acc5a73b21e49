/*
 * Turns a -log destination into one logger setup, and checks that the data directory accepts new
 * entries. LogInit tries the fixed names first, then the syslog and eventlog prefixes, and treats
 * any other text as a file path; DataDirInit stands apart from it.
 */
#include "common/bootstrap/loginit.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <string>

#include "common/log/log.h"
#include "common/platform/descriptors.h"
#include "common/platform/files.h"

namespace corvantis::bootstrap {

Status LogInit(std::string_view name, std::string_view destination, long long verbosity) {
  // Clamped before narrowing, so a verbosity of 5000000000 becomes INT_MAX rather than wrapping.
  int v = static_cast<int>(std::clamp<long long>(verbosity, INT_MIN, INT_MAX));
  if (destination == "discard") return log::InitWriter(log::DiscardSink(), name, v);
  if (destination == "stdout") return log::InitWriter(log::FdSink(platform::kStdoutFd), name, v);
  if (destination == "stderr") return log::InitWriter(log::FdSink(platform::kStderrFd), name, v);
  if (destination.starts_with("syslog")) {
    // Split at ":" into at most three pieces: three pieces is the syslog:protocol:host:port form.
    size_t first = destination.find(':');
    bool threePieces =
        first != std::string_view::npos && destination.find(':', first + 1) != std::string_view::npos;
    // A second colon is enough to count as the long form: bare "syslog" and "syslog:udp:h:p" are
    // refused as unsupported, while "syslog:udp" is refused as malformed.
    if (destination == "syslog" || threePieces) return Fail("Syslog is not supported on this system");
    return Fail("Invalid syslog specifier format. Use syslog:<tcp or udp>:<host:port>");
  }
  if (destination == "eventlog") return log::InitEventLogLocal(name, v);
  if (destination.starts_with("eventlog")) {
    size_t colon = destination.find(':');
    if (colon == std::string_view::npos)
      return Fail("Invalid event log specifier format. Use eventlog:<remote host>");
    // Everything after the first colon is the host, so "eventlog:" passes an empty host on.
    return log::InitEventLogRemote(destination.substr(colon + 1), name, v);
  }
  auto fd = platform::OpenAppend(std::string(destination), 0644);
  if (!fd) return Fail(fd.error());
  return log::InitWriter(log::FdSink(*fd), name, v);
}

Status DataDirInit(std::string_view name, std::string_view dataDir) {
  std::string testPath = (std::filesystem::path(dataDir) / ("test-" + std::string(name))).string();
  (void)platform::Remove(testPath);  // a leftover of an earlier check, usually absent
  // For an unwritable directory, the caller sees the MakeDir error itself.
  if (auto made = platform::MakeDir(testPath, 0777); !made) return made;
  (void)platform::Remove(testPath);  // the directory is writable, which is all this checks
  return {};
}

}  // namespace corvantis::bootstrap
