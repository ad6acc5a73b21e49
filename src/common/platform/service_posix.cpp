#include "common/platform/service.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <string>

#include "common/platform/descriptors.h"
#include "common/platform/environment.h"
#include "common/sync/mutex.h"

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

// A connected datagram socket to the service manager's notification socket; Notify may be called from
// any task (each report is one send).
class ServiceNotifier {
 public:
  // Connects to the socket NOTIFY_SOCKET names.
  static std::expected<std::unique_ptr<ServiceNotifier>, Error> Open() {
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
    return std::unique_ptr<ServiceNotifier>(new ServiceNotifier(fd, name));
  }

  ~ServiceNotifier() { close(fd_); }
  ServiceNotifier(const ServiceNotifier&) = delete;
  ServiceNotifier& operator=(const ServiceNotifier&) = delete;

  // Sends one report, e.g. "READY=1".
  Status Notify(std::string_view state) {
    ssize_t n;
    do {
      n = send(fd_, state.data(), state.size(), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(NotifyError(name_, "send", errno));
    return {};
  }

 private:
  ServiceNotifier(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  const int fd_;
  const std::string name_;
};

// The interval at which a service must report "WATCHDOG=1": half the time-out the manager set in
// WATCHDOG_USEC, or nothing when no watchdog is set for this process (WATCHDOG_PID, when set, names it).
std::optional<std::chrono::microseconds> WatchdogPingInterval() {
  auto usec = ParseDecimal(GetEnv("WATCHDOG_USEC"));
  if (!usec || *usec <= 0) return std::nullopt;
  const std::string pid = GetEnv("WATCHDOG_PID");
  if (!pid.empty() && ParseDecimal(pid) != static_cast<long long>(getpid())) return std::nullopt;
  return std::chrono::microseconds(*usec / 2);
}

// The notification a state is reported with; empty for states the manager learns otherwise (stopped:
// the process ends).
std::string_view NotifyText(uint32_t state) {
  switch (state) {
    case 2:
      return "STATUS=starting";
    case 4:
      return "READY=1";
    case 3:
      return "STOPPING=1";
    default:
      return "";
  }
}

class NotifySession final : public ServiceSession {
 public:
  explicit NotifySession(std::unique_ptr<ServiceNotifier> notifier)
      : notifier_(std::move(notifier)), ping_(WatchdogPingInterval()) {}
  // A state is notified once: a repeated report (the answer to an interrogation) tells the manager
  // nothing new.
  Status Report(uint32_t state, uint32_t) override {
    if (last_ == state) return {};
    last_ = state;
    const std::string_view text = NotifyText(state);
    if (text.empty()) return {};
    return notifier_->Notify(text);
  }
  std::optional<std::chrono::microseconds> PingInterval() const override { return ping_; }
  Status Ping() override { return notifier_->Notify("WATCHDOG=1"); }

 private:
  const std::unique_ptr<ServiceNotifier> notifier_;
  const std::optional<std::chrono::microseconds> ping_;
  std::optional<uint32_t> last_;  // only the reporting task touches it
};

// The control handler of the service this process runs, for DeliverServiceControl.
struct ControlRoute {
  sync::Mutex mu;
  ServiceControlHandler handler GUARDED_BY(mu);  // empty while no service runs
};
ControlRoute& TheControlRoute() {
  static ControlRoute* const route = new ControlRoute();
  return *route;
}

}  // namespace

std::expected<bool, Error> IsInteractiveSession() { return GetEnv("INVOCATION_ID").empty(); }

Status RunService(const std::string& name, const ServiceMain& main, ServiceControlHandler onControl) {
  auto opened = ServiceNotifier::Open();
  if (!opened) return Fail(opened.error());
  NotifySession session(std::move(*opened));
  ControlRoute& route = TheControlRoute();
  {
    sync::MutexLock lock(route.mu);
    route.handler = std::move(onControl);
  }
  (void)main({name}, session);  // the manager learns the exit from the process's own
  sync::MutexLock lock(route.mu);
  route.handler = nullptr;
  return {};
}

bool DeliverServiceControl(uint32_t control) {
  ControlRoute& route = TheControlRoute();
  sync::MutexLock lock(route.mu);
  if (!route.handler) return false;
  route.handler(control);
  return true;
}

namespace {

// Appends one field of a journal event: "KEY=value\n", or the binary form for a value with a line feed.
void AppendField(std::string& event, std::string_view key, std::string_view value) {
  event += key;
  if (value.find('\n') == std::string_view::npos) {
    event += '=';
    event += value;
  } else {
    event += '\n';
    uint64_t size = value.size();
    for (int i = 0; i < 8; ++i) event += static_cast<char>((size >> (8 * i)) & 0xff);
    event += value;
  }
  event += '\n';
}

// The socket buffer asked for, so that most events fit in one datagram (the system may grant less).
constexpr int kJournalSendBuffer = 8 << 20;

class JournalWriter final : public EventLogWriter {
 public:
  JournalWriter(std::string socketPath, std::string source)
      : socketPath_(std::move(socketPath)), source_(std::move(source)) {}
  ~JournalWriter() override {
    if (fd_ >= 0) close(fd_);
  }
  Status Info(uint32_t id, std::string_view m) override { return Send(LOG_INFO, id, m); }
  Status Warning(uint32_t id, std::string_view m) override { return Send(LOG_WARNING, id, m); }
  Status Error(uint32_t id, std::string_view m) override { return Send(LOG_ERR, id, m); }

 private:
  Status Send(int priority, uint32_t id, std::string_view message) {
    std::string event;
    event.reserve(message.size() + source_.size() + 64);
    AppendField(event, "MESSAGE", message);
    AppendField(event, "PRIORITY", fmt::format("{}", priority));
    AppendField(event, "SYSLOG_IDENTIFIER", source_);
    AppendField(event, "EVENT_ID", fmt::format("{}", id));
    int err = sendEvent(event);
    if (err == EMSGSIZE || err == ENOBUFS) err = sendEventInMemoryFile(event);
    // No journal listens here: the event has nowhere to go, which is not the caller's failure.
    if (err == 0 || err == ENOENT) return {};
    return Fail(corvantis::Error(fmt::format("journal: {}", ErrnoText(err)), ErrorKind::kGeneric, err));
  }

  // Sends a datagram holding `event`, or only `fd` (an event in a memory file) when `fd` >= 0. Returns
  // 0 or the errno of the failure.
  int sendDatagram(std::string_view event, int fd) {
    sync::MutexLock lock(mu_);
    if (fd_ < 0) {
      fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd_ < 0) return errno;
      (void)setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &kJournalSendBuffer, sizeof(kJournalSendBuffer));
    }
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (socketPath_.size() >= sizeof(addr.sun_path)) return ENAMETOOLONG;
    std::memcpy(addr.sun_path, socketPath_.data(), socketPath_.size());
    iovec iov{const_cast<char*>(event.data()), event.size()};
    msghdr msg{};
    msg.msg_name = &addr;
    msg.msg_namelen = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + socketPath_.size() + 1);
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
    if (fd >= 0) {
      msg.msg_control = control;
      msg.msg_controllen = sizeof(control);
      cmsghdr* c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = SOL_SOCKET;
      c->cmsg_type = SCM_RIGHTS;
      c->cmsg_len = CMSG_LEN(sizeof(int));
      std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
    } else {
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
    }
    ssize_t n;
    do {
      n = sendmsg(fd_, &msg, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? errno : 0;
  }
  int sendEvent(std::string_view event) { return sendDatagram(event, -1); }

  // The journal reads an event from a memory file passed with the datagram when it is sealed against
  // every change, so that the sender cannot alter it while it is read.
  int sendEventInMemoryFile(std::string_view event) {
    const int fd = memfd_create("journal-event", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0) return errno;
    int err = 0;
    if (auto wrote = WriteAll(fd, event); !wrote) {
      err = wrote.error().sysErrno() != 0 ? wrote.error().sysErrno() : EIO;
    } else if (fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0) {
      err = errno;
    } else {
      err = sendDatagram({}, fd);
    }
    close(fd);
    return err;
  }

  const std::string socketPath_;
  const std::string source_;
  sync::Mutex mu_;
  int fd_ GUARDED_BY(mu_) = -1;  // the datagram socket, opened at the first event
};

}  // namespace

std::expected<EventLogWriter*, corvantis::Error> OpenEventLog(std::string_view host,
                                                              std::string_view source) {
  if (!host.empty() && host != "localhost" && host != "127.0.0.1") {
    return Fail(fmt::format("Remote event log on host {} is not supported on this system", host));
  }
  return NewJournalWriter(std::string(kJournalSocket), std::string(source)).release();
}

std::unique_ptr<EventLogWriter> NewJournalWriter(std::string socketPath, std::string source) {
  return std::make_unique<JournalWriter>(std::move(socketPath), std::move(source));
}

}  // namespace corvantis::platform
