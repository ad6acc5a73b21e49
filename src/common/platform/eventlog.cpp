#include "common/platform/eventlog.h"

#include <syslog.h>
#include <systemd/sd-journal.h>

#include <fmt/format.h>

#include "common/platform/io.h"

namespace corvantis::platform {
namespace {

class JournalWriter final : public EventLogWriter {
 public:
  explicit JournalWriter(std::string source) : source_(std::move(source)) {}
  Status Info(uint32_t id, std::string_view m) override { return Send(LOG_INFO, id, m); }
  Status Warning(uint32_t id, std::string_view m) override { return Send(LOG_WARNING, id, m); }
  Status Error(uint32_t id, std::string_view m) override { return Send(LOG_ERR, id, m); }

 private:
  Status Send(int priority, uint32_t id, std::string_view message) {
    // "%.*s" with the view's size lets the message go without a terminating NUL. The id is stored
    // in an EVENT_ID field, and the null argument ends the field list.
    int rc = sd_journal_send("MESSAGE=%.*s", static_cast<int>(message.size()), message.data(), "PRIORITY=%d",
                             priority, "SYSLOG_IDENTIFIER=%s", source_.c_str(), "EVENT_ID=%u", id, nullptr);
    // sd_journal_send reports failure as a negative errno, so -rc is the error number.
    if (rc < 0) return Fail(corvantis::Error(fmt::format("journal: {}", ErrnoText(-rc)), ErrorKind::kGeneric, -rc));
    return {};
  }
  const std::string source_;
};

}  // namespace

std::expected<EventLogWriter*, corvantis::Error> OpenEventLog(std::string_view host, std::string_view source) {
  if (!host.empty() && host != "localhost" && host != "127.0.0.1") {
    return Fail(fmt::format("Remote event log on host {} is not supported on this system", host));
  }
  return new JournalWriter(std::string(source));
}

}  // namespace corvantis::platform
