#include "common/platform/service.h"

#include <fmt/format.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <systemd/sd-journal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>

#include "common/platform/descriptors.h"
#include "common/platform/environment.h"

namespace corvantis::platform {
namespace {

std::optional<long long> ParseDecimal(std::string_view text) {
  long long v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

Error NotifyError(std::string_view name, std::string_view op, int err) {
  return Error(fmt::format("notify socket {}: {}: {}", name, op, ErrnoText(err)), ErrorKind::kGeneric, err);
}

}  // namespace

std::expected<bool, Error> IsInteractiveSession() { return GetEnv("INVOCATION_ID").empty(); }

std::expected<std::unique_ptr<ServiceNotifier>, Error> ServiceNotifier::Open() {
  const std::string name = GetEnv("NOTIFY_SOCKET");
  if (name.empty()) return Fail("notify socket: NOTIFY_SOCKET is not set");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if ((name[0] != '/' && name[0] != '@') || name.size() >= sizeof(addr.sun_path) ||
      name.find('\0') != std::string::npos) {
    return Fail(NotifyError(name, "address", EINVAL));
  }
  std::memcpy(addr.sun_path, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') {
    addr.sun_path[0] = '\0';  // the abstract namespace: the name is not terminated
  } else {
    ++len;
  }
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(NotifyError(name, "socket", errno));
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), len) != 0) {
    const int err = errno;
    close(fd);
    return Fail(NotifyError(name, "connect", err));
  }
  return std::unique_ptr<ServiceNotifier>(new ServiceNotifier(fd));
}

ServiceNotifier::~ServiceNotifier() { close(fd_); }

Status ServiceNotifier::Notify(std::string_view state) {
  ssize_t n;
  do {
    n = send(fd_, state.data(), state.size(), MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return Fail(NotifyError(GetEnv("NOTIFY_SOCKET"), "send", errno));
  return {};
}

std::optional<std::chrono::microseconds> WatchdogPingInterval() {
  auto usec = ParseDecimal(GetEnv("WATCHDOG_USEC"));
  if (!usec || *usec <= 0) return std::nullopt;
  const std::string pid = GetEnv("WATCHDOG_PID");
  if (!pid.empty() && ParseDecimal(pid) != static_cast<long long>(getpid())) return std::nullopt;
  return std::chrono::microseconds(*usec / 2);
}

namespace {

class JournalWriter final : public EventLogWriter {
 public:
  explicit JournalWriter(std::string source) : source_(std::move(source)) {}
  Status Info(uint32_t id, std::string_view m) override { return Send(LOG_INFO, id, m); }
  Status Warning(uint32_t id, std::string_view m) override { return Send(LOG_WARNING, id, m); }
  Status Error(uint32_t id, std::string_view m) override { return Send(LOG_ERR, id, m); }

 private:
  Status Send(int priority, uint32_t id, std::string_view message) {
    int rc = sd_journal_send("MESSAGE=%.*s", static_cast<int>(message.size()), message.data(), "PRIORITY=%d",
                             priority, "SYSLOG_IDENTIFIER=%s", source_.c_str(), "EVENT_ID=%u", id, nullptr);
    if (rc < 0)
      return Fail(corvantis::Error(fmt::format("journal: {}", ErrnoText(-rc)), ErrorKind::kGeneric, -rc));
    return {};
  }
  const std::string source_;
};

}  // namespace

std::expected<EventLogWriter*, corvantis::Error> OpenEventLog(std::string_view host,
                                                              std::string_view source) {
  if (!host.empty() && host != "localhost" && host != "127.0.0.1") {
    return Fail(fmt::format("Remote event log on host {} is not supported on this system", host));
  }
  return new JournalWriter(std::string(source));
}

}  // namespace corvantis::platform
