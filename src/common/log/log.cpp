#include "common/log/log.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "common/platform/clock.h"
#include "common/platform/descriptors.h"
#include "common/platform/service.h"
#include "common/sync/mutex.h"
#include "common/text/text.h"

namespace corvantis::log {
namespace {

class DiscardLogger final : public Logger {
 public:
  void Output(std::string_view, const std::source_location&) override {}
  bool Discards() const override { return true; }
};

Logger* Discard() {
  static Logger* const discard = new DiscardLogger();
  return discard;
}

// The six process-wide loggers. Null means "never initialised" (and logs nothing).
struct Loggers {
  std::atomic<Logger*> trace{nullptr}, debug{nullptr}, info{nullptr}, warn{nullptr}, error{nullptr},
      fatal{nullptr};
};
Loggers& Installed() {
  static Loggers* const loggers = new Loggers();
  return *loggers;
}
// Serialises the initialisations and the test reset: the six slots change together.
sync::Mutex& InitMutex() {
  static sync::Mutex* const mu = new sync::Mutex();
  return *mu;
}

// Loggers, sinks and writers live for the rest of the process (a task may log during exit). Each is
// recorded here so that it stays reachable even after a refused initialisation or a test reset.
struct Kept {
  sync::Mutex mu;
  std::vector<const void*> all GUARDED_BY(mu);
};
template <typename T>
T* Keep(T* p) {
  static Kept* const kept = new Kept();
  sync::MutexLock lock(kept->mu);
  kept->all.push_back(p);
  return p;
}

Site Bind(const std::atomic<Logger*>& slot, std::source_location where) {
  Logger* l = slot.load(std::memory_order_acquire);
  return Site(l ? l : Discard(), where);
}

std::string_view BaseName(const char* path) {
  std::string_view p(path);
  size_t slash = p.find_last_of('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

class FdSinkImpl final : public Sink {
 public:
  explicit FdSinkImpl(int fd) : fd_(fd) {}
  // A log line that cannot be written has nowhere else to go: logging never fails its caller.
  void Write(std::string_view line) override { (void)platform::WriteAll(fd_, line); }

 private:
  const int fd_;
};

class DiscardSinkImpl final : public Sink {
 public:
  void Write(std::string_view) override {}
};

class LineLogger final : public Logger {
 public:
  LineLogger(Sink* sink, std::string prefix) : sink_(sink), prefix_(std::move(prefix)) {}
  void Output(std::string_view text, const std::source_location& where) override {
    std::string line = prefix_;
    line += platform::LocalDateTimeText(std::chrono::system_clock::now());
    line += ' ';
    line += BaseName(where.file_name());
    fmt::format_to(std::back_inserter(line), ":{}: ", where.line());
    line += text;
    if (line.back() != '\n') line += '\n';
    sink_->Write(line);
  }

 private:
  Sink* const sink_;
  const std::string prefix_;
};

// Formats a non-negative count of `unit`-sized pieces of `d` with up to `decimals` digits, trailing zeros
// dropped: 1500 with unit 1000 and 3 decimals gives "1.5".
std::string Fraction(uint64_t v, uint64_t unit, int decimals) {
  std::string out = std::to_string(v / unit);
  uint64_t rest = v % unit;
  if (rest == 0) return out;
  std::string digits = std::to_string(rest);
  digits.insert(0, static_cast<size_t>(decimals) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return out + "." + digits;
}

}  // namespace

std::string EscapeMessage(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto escape = [&](unsigned char b) { fmt::format_to(std::back_inserter(out), "\\x{:02x}", b); };
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c < 0x20 || c == 0x7F) {
        escape(c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const size_t n = text::Utf8SequenceLength(text.substr(i));
    if (n == 0) {
      escape(c);
      ++i;
      continue;
    }
    // U+0080..U+009F, the C1 controls, are as much terminal commands as ESC is.
    if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
      escape(c);
      escape(static_cast<unsigned char>(text[i + 1]));
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

namespace detail {
std::string MessageLine(std::string_view message) {
  while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.remove_suffix(1);
  return EscapeMessage(message) + '\n';
}
}  // namespace detail

std::string DurationText(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  // The magnitude as unsigned, so the most negative value has one too.
  uint64_t u = n < 0 ? uint64_t(0) - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out = n < 0 ? "-" : "";
  constexpr uint64_t kMicro = 1000, kMilli = 1000 * kMicro, kSecond = 1000 * kMilli;
  constexpr uint64_t kMinute = 60 * kSecond, kHour = 60 * kMinute;
  if (u < kSecond) {
    if (u < kMicro) return out + std::to_string(u) + "ns";
    if (u < kMilli) return out + Fraction(u, kMicro, 3) + "µs";
    return out + Fraction(u, kMilli, 6) + "ms";
  }
  if (u >= kHour) {
    out += std::to_string(u / kHour) + "h";
    u %= kHour;
    out += std::to_string(u / kMinute) + "m";
    u %= kMinute;
  } else if (u >= kMinute) {
    out += std::to_string(u / kMinute) + "m";
    u %= kMinute;
  }
  return out + Fraction(u, kSecond, 9) + "s";
}

Sink* FdSink(int fd) { return Keep(new FdSinkImpl(fd)); }

Sink* DiscardSink() {
  static Sink* const sink = new DiscardSinkImpl();
  return sink;
}

Logger* NewLineLogger(Sink* sink, std::string_view name, std::string_view level) {
  return Keep(new LineLogger(sink, fmt::format("=> {} [{}]: ", name, level)));
}

Site Trace(std::source_location where) { return Bind(Installed().trace, where); }
Site Debug(std::source_location where) { return Bind(Installed().debug, where); }
Site Info(std::source_location where) { return Bind(Installed().info, where); }
Site Warn(std::source_location where) { return Bind(Installed().warn, where); }
Site Error(std::source_location where) { return Bind(Installed().error, where); }
Site Fatal(std::source_location where) { return Bind(Installed().fatal, where); }

Status InitWriter(Sink* sink, std::string_view name, int verbosity) {
  return InitMulti(NewLineLogger(sink, name, "TRACE"), NewLineLogger(sink, name, "DEBUG"),
                   NewLineLogger(sink, name, "INFO"), NewLineLogger(sink, name, "WARNING"),
                   NewLineLogger(sink, name, "ERROR"), NewLineLogger(sink, name, "FATAL"), verbosity);
}

Status InitMulti(Logger* trace, Logger* debug, Logger* info, Logger* warn, Logger* error, Logger* fatal,
                 int verbosity) {
  sync::MutexLock lock(InitMutex());
  Loggers& l = Installed();
  if (l.fatal.load() != nullptr) return Fail("Log Module can only be initialized once!");
  Logger* d = Discard();
  auto pick = [&](Logger* given, int threshold) { return verbosity >= threshold ? given : d; };
  l.trace.store(pick(trace, 6), std::memory_order_release);
  l.debug.store(pick(debug, 5), std::memory_order_release);
  l.info.store(pick(info, 4), std::memory_order_release);
  l.warn.store(pick(warn, 3), std::memory_order_release);
  l.error.store(pick(error, 2), std::memory_order_release);
  l.fatal.store(pick(fatal, 1), std::memory_order_release);
  return {};
}

namespace {

using WriteFn = Status (platform::EventLogWriter::*)(uint32_t, std::string_view);

class EventLogWrapper final : public Logger {
 public:
  EventLogWrapper(platform::EventLogWriter* writer, WriteFn logFn) : writer_(writer), logFn_(logFn) {}
  void Output(std::string_view text, const std::source_location&) override {
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
    (void)(writer_->*logFn_)(0, text);  // as any log line: a failed write is not the caller's failure
  }

 private:
  platform::EventLogWriter* const writer_;
  const WriteFn logFn_;
};

// Stands in for the event log in a console: "Corvantisconfig.info(0): message".
class ConsoleEventWriter final : public platform::EventLogWriter {
 public:
  explicit ConsoleEventWriter(std::string source) : source_(std::move(source)) {}
  Status Info(uint32_t id, std::string_view m) override { return Line("info", id, m); }
  Status Warning(uint32_t id, std::string_view m) override { return Line("warn", id, m); }
  Status Error(uint32_t id, std::string_view m) override { return Line("error", id, m); }

 private:
  Status Line(std::string_view kind, uint32_t id, std::string_view m) {
    return platform::WriteAll(platform::kStdoutFd, fmt::format("{}.{}({}): {}\n", source_, kind, id, m));
  }
  const std::string source_;
};

}  // namespace

Status InitEventLogRemote(std::string_view host, std::string_view name, int verbosity) {
  std::string source = fmt::format("Corvantis{}", name);
  auto interactive = platform::IsInteractiveSession();
  if (!interactive) return Fail(interactive.error());
  platform::EventLogWriter* writer;
  if (*interactive) {
    writer = Keep(new ConsoleEventWriter(source));
  } else {
    auto opened = platform::OpenEventLog(host, source);
    if (!opened) return Fail(opened.error());
    writer = Keep(*opened);
  }
  return InitEventLogWriter(writer, verbosity);
}

Status InitEventLogWriter(platform::EventLogWriter* writer, int verbosity) {
  using W = platform::EventLogWriter;
  auto wrap = [writer](WriteFn fn) { return Keep(new EventLogWrapper(writer, fn)); };
  return InitMulti(wrap(&W::Info), wrap(&W::Info), wrap(&W::Info), wrap(&W::Warning), wrap(&W::Error),
                   wrap(&W::Error), verbosity);
}

Status InitEventLogLocal(std::string_view name, int verbosity) {
  return InitEventLogRemote("", name, verbosity);
}

namespace testing {
void Reset() {
  sync::MutexLock lock(InitMutex());
  Loggers& l = Installed();
  for (auto* slot : {&l.trace, &l.debug, &l.info, &l.warn, &l.error, &l.fatal}) slot->store(nullptr);
}
}  // namespace testing

}  // namespace corvantis::log
