// Test fixture that captures every log line of the process while it lives.
//
// Constructing a LogCapture re-initialises the six loggers (at trace verbosity unless told otherwise)
// to write into memory; destroying it returns them to the unset state. Only one may exist at a time.
//
//   LogCapture logs;
//   ... code under test ...
//   EXPECT_TRUE(logs.Has("WARNING", "Giving up on retrying t after 1 attempts"));
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/log/log.h"

namespace corvantis::testsupport {

struct LogLine {
  std::string raw;      // the whole line as written, without the line end
  std::string level;    // "INFO", "WARNING", ...
  std::string file;     // base name of the source file
  int line = 0;         // line number of the logging statement
  std::string message;  // the message after "file.cpp:42: "
};

class LogCapture {
 public:
  explicit LogCapture(int verbosity = 6, std::string_view program = "config");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogLine> Lines() const;
  // Messages of every line, optionally only of one level.
  std::vector<std::string> Messages(std::string_view level = "") const;
  // True when a line of `level` has exactly `message` (or, with Contains, has it as a part).
  bool Has(std::string_view level, std::string_view message) const;
  bool Contains(std::string_view level, std::string_view part) const;
  int Count(std::string_view level, std::string_view message) const;
  // Waits until a line of `level` with exactly `message` was logged, or `limit` has passed.
  bool WaitFor(std::string_view level, std::string_view message,
               std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Waits until at least `n` lines of `level` contain `part`, or `limit` has passed.
  bool WaitForContaining(std::string_view level, std::string_view part, int n = 1,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Lines of `level` that contain `part`.
  int CountContaining(std::string_view level, std::string_view part) const;
  void Clear();

 private:
  class MemorySink;
  MemorySink* sink_;  // never freed: a task may still log through it after the capture ends
};

}  // namespace corvantis::testsupport
