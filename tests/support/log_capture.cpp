/*
 * Installs an in-memory sink as the process's log writer and answers queries over the lines it
 * collected. Lines accumulate under the sink's mutex. The exact-match queries parse every raw line
 * anew on each call, while the "Containing" queries search raw text. Waits block on the sink's
 * condition variable until a predicate over all lines holds or the limit passes. Destruction
 * deactivates the sink and resets the loggers, but never frees it.
 */
#include "support/log_capture.h"

#include <condition_variable>
#include <regex>
#include <stdexcept>

namespace corvantis::testsupport {

class LogCapture::MemorySink final : public log::Sink {
 public:
  // After Deactivate, lines are dropped, and waiters are only woken by lines that were actually
  // stored.
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (!active_) return;
    raw_.emplace_back(line);
    cv_.notify_all();
  }
  std::vector<std::string> Raw() const {
    std::lock_guard<std::mutex> lock(mu_);
    return raw_;
  }
  template <typename Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu_);
    // The predicate runs with mu_ held and is rechecked over the whole buffer on each wakeup; on
    // timeout the predicate's last result is returned.
    return cv_.wait_for(lock, limit, [&] { return pred(raw_); });
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    raw_.clear();
  }
  void Deactivate() {
    std::lock_guard<std::mutex> lock(mu_);
    active_ = false;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> raw_;
  bool active_ = true;
};

namespace {

LogLine Parse(const std::string& raw) {
  // Only the fixed prefix goes through the regex: libstdc++ matches recursively, one frame per character,
  // so a long message (a whole module line, a reply body) would overflow the stack.
  static const std::regex re(R"(^=> \S+ \[(\w+)\]: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d ([^:]+):(\d+): )");
  LogLine l;
  l.raw = raw;
  // Only one trailing newline is removed.
  if (!l.raw.empty() && l.raw.back() == '\n') l.raw.pop_back();
  std::smatch m;
  if (std::regex_search(l.raw, m, re, std::regex_constants::match_continuous)) {
    l.level = m[1];
    l.file = m[2];
    l.line = std::stoi(m[3]);
    l.message = m.suffix();
  } else {
    l.message = l.raw;
  }
  return l;
}

}  // namespace

LogCapture::LogCapture(int verbosity, std::string_view program) : sink_(new MemorySink()) {
  // Sinks outlive their capture (a stray task may still log); keep them reachable.
  static std::vector<MemorySink*>* const kept = new std::vector<MemorySink*>();
  kept->push_back(sink_);
  // Reset comes first so the loggers leave any earlier writer before this sink is installed.
  log::testing::Reset();
  if (!log::InitWriter(sink_, program, verbosity)) throw std::runtime_error("log capture: init refused");
}

LogCapture::~LogCapture() {
  // Deactivation precedes Reset, so anything logged during or after teardown is discarded.
  sink_->Deactivate();
  log::testing::Reset();
}

std::vector<LogLine> LogCapture::Lines() const {
  std::vector<LogLine> out;
  for (const auto& r : sink_->Raw()) out.push_back(Parse(r));
  return out;
}

std::vector<std::string> LogCapture::Messages(std::string_view level) const {
  std::vector<std::string> out;
  // An empty level matches every line, unparsed ones included.
  for (const auto& l : Lines()) {
    if (level.empty() || l.level == level) out.push_back(l.message);
  }
  return out;
}

bool LogCapture::Has(std::string_view level, std::string_view message) const {
  return Count(level, message) > 0;
}

bool LogCapture::Contains(std::string_view level, std::string_view part) const {
  for (const auto& l : Lines()) {
    if ((level.empty() || l.level == level) && l.message.find(part) != std::string::npos) return true;
  }
  return false;
}

int LogCapture::Count(std::string_view level, std::string_view message) const {
  int n = 0;
  for (const auto& l : Lines()) {
    if ((level.empty() || l.level == level) && l.message == message) ++n;
  }
  return n;
}

bool LogCapture::WaitFor(std::string_view level, std::string_view message,
                         std::chrono::milliseconds limit) const {
  return sink_->WaitUntil(
      [&](const std::vector<std::string>& raw) {
        for (const auto& r : raw) {
          LogLine l = Parse(r);
          if ((level.empty() || l.level == level) && l.message == message) return true;
        }
        return false;
      },
      limit);
}

namespace {

// Whether a raw line is of `level` (any level when empty) and contains `part`: a plain text search, with
// no parsing, so that waiting on a long capture stays cheap.
bool RawLineContains(const std::string& raw, std::string_view level, std::string_view part) {
  // The text search covers the whole raw line, prefix included.
  if (raw.find(part) == std::string::npos) return false;
  if (level.empty()) return true;
  // The program name holds no space, so the first " [" opens the level. The following "]: " check
  // keeps "INFO" from matching a longer level.
  const size_t open = raw.find(" [");
  return open != std::string::npos && raw.compare(open + 2, level.size(), level) == 0 &&
         raw.compare(open + 2 + level.size(), 3, "]: ") == 0;
}

}  // namespace

bool LogCapture::WaitForContaining(std::string_view level, std::string_view part, int n,
                                   std::chrono::milliseconds limit) const {
  return sink_->WaitUntil(
      [&](const std::vector<std::string>& raw) {
        int found = 0;
        for (const auto& r : raw) found += RawLineContains(r, level, part) ? 1 : 0;
        // With n at zero or below this holds at once, without waiting.
        return found >= n;
      },
      limit);
}

int LogCapture::CountContaining(std::string_view level, std::string_view part) const {
  int found = 0;
  for (const auto& r : sink_->Raw()) found += RawLineContains(r, level, part) ? 1 : 0;
  return found;
}

void LogCapture::Clear() { sink_->Clear(); }

}  // namespace corvantis::testsupport
