// The six leveled loggers every part of both programs writes through.
//
// Usage: `log::Info().Println("Loaded configuration from", path);` or
// `log::Warn().Printf("Retrying in {}", log::DurationText(d));`. The call captures the source position
// of the statement, so the line shows the base name of the calling file and its line number.
//
// Set-up: the loggers start out discarding. An entry point initialises them exactly once (InitWriter,
// InitMulti or the event-log initialisers, normally through bootstrap::LogInit) before it starts any
// task; a second initialisation is refused and leaves the first loggers in place. After that the six
// logger references only change in tests (log::testing::Reset).
//
// Thread safety: any task may log at any time. Every line reaches its output in a single write, so
// lines from concurrent tasks never interleave. Loggers, sinks and event-log writers are created once
// and never destroyed, so a task that logs during process exit is safe.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/errors/error.h"

namespace corvantis::platform {
class EventLogWriter;
}

namespace corvantis::log {

// The compact duration text used in every log line: 750ms, 1.25s, 1m0s, 1h0m5s, 1.5µs, 0s, -2s.
std::string DurationText(std::chrono::nanoseconds d);

// A message as every log line carries it: printable text and valid UTF-8 as they are; control
// characters (C0, DEL and the C1 range, line ends and tabs included) and bytes that are not valid UTF-8
// written as "\x1b" (one escape per byte). So text from outside (a file of random bytes, a reason phrase
// with an escape sequence) can neither fake a line nor drive the operator's terminal. Every message
// passes through it once, on its way from Printf or Println to the logger.
std::string EscapeMessage(std::string_view text);

namespace detail {
// The text a logger receives for `message`: its trailing line ends (carriage returns and line feeds) are
// the line's own and become one line feed; everything before them is escaped.
std::string MessageLine(std::string_view message);
}  // namespace detail

// Where a line logger's bytes go. Write receives one whole line and must hand it to the output in one
// write; failures are ignored (logging never fails its caller).
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(std::string_view line) = 0;
};

// A sink over a file descriptor (standard output, standard error, an opened log file). The descriptor
// is never closed.
Sink* FdSink(int fd);
// A sink that throws everything away.
Sink* DiscardSink();

// The logging interface. A Logger receives the formatted message of one Printf or Println call.
class Logger {
 public:
  virtual ~Logger() = default;
  // `text` is the message; a line logger adds a line end when it lacks one, the event-log wrapper strips
  // trailing line ends.
  virtual void Output(std::string_view text, const std::source_location& where) = 0;
  // True for the discarding logger: callers skip formatting altogether.
  virtual bool Discards() const { return false; }
};

// A line logger: "=> <name> [<LEVEL>]: 2026/12/15 01:43:23 file.cpp:42: message\n" to `sink`.
Logger* NewLineLogger(Sink* sink, std::string_view name, std::string_view level);

// The default text form of a value in a Println line.
namespace detail {
template <typename T>
concept HasString = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};
template <typename T>
struct IsDuration : std::false_type {};
template <typename R, typename P>
struct IsDuration<std::chrono::duration<R, P>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <typename T>
void AppendText(std::string& out, const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    out += std::string_view(v);
  } else if constexpr (std::is_same_v<U, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (IsDuration<U>::value) {
    out += DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
  } else if constexpr (HasString<U>) {
    out += v.String();
  } else if constexpr (IsVector<U>::value) {
    out += '[';
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ' ';
      AppendText(out, v[i]);
    }
    out += ']';
  } else if constexpr (IsOptional<U>::value) {
    if (v) {
      AppendText(out, *v);
    } else {
      out += "<nil>";
    }
  } else {
    fmt::format_to(std::back_inserter(out), "{}", v);
  }
}
}  // namespace detail

// A logger bound to the source position of one logging statement.
class Site {
 public:
  Site(Logger* logger, std::source_location where) : logger_(logger), where_(where) {}

  bool Enabled() const { return !logger_->Discards(); }

  // Fills the format (fmt syntax) with the values; a line end is added when the result lacks one.
  template <typename... Args>
  void Printf(fmt::format_string<Args...> format, Args&&... args) const {
    if (logger_->Discards()) return;
    logger_->Output(detail::MessageLine(fmt::format(format, std::forward<Args>(args)...)), where_);
  }

  // Writes the values in their default text form separated by single spaces, then a line end.
  template <typename... Args>
  void Println(const Args&... args) const {
    if (logger_->Discards()) return;
    std::string line;
    bool first = true;
    ((first ? void(first = false) : void(line += ' '), detail::AppendText(line, args)), ...);
    logger_->Output(detail::MessageLine(line), where_);
  }

 private:
  Logger* logger_;
  std::source_location where_;
};

Site Trace(std::source_location where = std::source_location::current());
Site Debug(std::source_location where = std::source_location::current());
Site Info(std::source_location where = std::source_location::current());
Site Warn(std::source_location where = std::source_location::current());
Site Error(std::source_location where = std::source_location::current());
Site Fatal(std::source_location where = std::source_location::current());

// Six line loggers for program `name` writing to `sink`, installed through InitMulti.
Status InitWriter(Sink* sink, std::string_view name, int verbosity);

// Installs the given loggers subject to `verbosity`: fatal at >= 1, error >= 2, warn >= 3, info >= 4,
// debug >= 5, trace >= 6. Refused with "Log Module can only be initialized once!" after any earlier
// successful initialisation.
Status InitMulti(Logger* trace, Logger* debug, Logger* info, Logger* warn, Logger* error, Logger* fatal,
                 int verbosity);

// Six loggers writing to the event log of the local machine (or of `host`) under the source
// "Corvantis" + name, through InitEventLogWriter. In an interactive session the console writer stands in
// for the event log: "Corvantisconfig.info(0): message" on standard output.
Status InitEventLogLocal(std::string_view name, int verbosity);
Status InitEventLogRemote(std::string_view host, std::string_view name, int verbosity);

// Six loggers writing to `writer`, which must live for the rest of the process, installed through
// InitMulti: trace, debug and info as information events, warn as warning events, error and fatal as
// error events, each with the event id 0 and the message without its trailing line ends (no prefix,
// date or source position).
Status InitEventLogWriter(platform::EventLogWriter* writer, int verbosity);

namespace testing {
// Returns the loggers to their unset, discarding state so a test can initialise them again. Only for
// tests, and only while no other task logs.
void Reset();
}  // namespace testing

}  // namespace corvantis::log
