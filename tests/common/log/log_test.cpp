#include "common/log/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "common/bootstrap/loginit.h"
#include "common/platform/service.h"
#include "support/capture_fd.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace corvantis::log {
namespace {

using testsupport::LogCapture;

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::Reset(); }
  void TearDown() override { testing::Reset(); }
};

// A sink that keeps what it was given, to see the exact bytes of each write.
class VectorSink : public Sink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard<std::mutex> lock(mu);
    writes.emplace_back(line);
  }
  std::mutex mu;
  std::vector<std::string> writes;
};

TEST_F(LogTest, LineLayoutShowsPrefixDateTimeAndCallSite) {
  VectorSink sink;
  ASSERT_TRUE(InitWriter(&sink, "config", 6));
  int line = __LINE__ + 1;
  Info().Printf("hello {}", "world");
  ASSERT_EQ(sink.writes.size(), 1u);
  std::regex layout(
      R"(^=> config \[INFO\]: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d log_test\.cpp:(\d+): hello world\n$)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(sink.writes[0], m, layout)) << sink.writes[0];
  EXPECT_EQ(std::stoi(m[1]), line);
}

TEST_F(LogTest, LevelNamesInPrefix) {
  VectorSink sink;
  ASSERT_TRUE(InitWriter(&sink, "base", 6));
  Trace().Println("t");
  Debug().Println("d");
  Info().Println("i");
  Warn().Println("w");
  Error().Println("e");
  Fatal().Println("f");
  std::vector<std::string> want = {"=> base [TRACE]: ",   "=> base [DEBUG]: ", "=> base [INFO]: ",
                                   "=> base [WARNING]: ", "=> base [ERROR]: ", "=> base [FATAL]: "};
  ASSERT_EQ(sink.writes.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(sink.writes[i].starts_with(want[i])) << sink.writes[i];
}

TEST_F(LogTest, PrintfAddsMissingLineEndAndPrintlnJoinsWithSpaces) {
  LogCapture logs;
  Info().Printf("no end");
  Info().Printf("has end\n");
  Info().Println("a", 1, true, std::chrono::milliseconds(750), std::vector<std::string>{"x", "y"});
  Info().Println();
  auto lines = logs.Lines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].message, "no end");
  EXPECT_EQ(lines[1].message, "has end");
  EXPECT_EQ(lines[2].message, "a 1 true 750ms [x y]");
  EXPECT_EQ(lines[3].message, "");
  for (const auto& l : lines) EXPECT_EQ(l.raw.find('\n'), std::string::npos);
}

// A logger that keeps the text it is handed: what every writer (file, console, journal, event log) gets.
class KeepingLogger : public Logger {
 public:
  void Output(std::string_view text, const std::source_location&) override {
    std::lock_guard<std::mutex> lock(mu);
    texts.emplace_back(text);
  }
  std::mutex mu;
  std::vector<std::string> texts;
};

TEST_F(LogTest, ControlCharactersAndInvalidUtf8AreEscapedOnTheWayToEveryWriter) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text, a \\ and \"quotes\"", "plain text, a \\ and \"quotes\""},
      {"red \x1b[31malert\x1b[0m", "red \\x1b[31malert\\x1b[0m"},
      // A line end inside a message cannot start a line of its own.
      {"one\n=> config [INFO]: 2026/01/01 00:00:00 x.cpp:1: forged",
       "one\\x0a=> config [INFO]: 2026/01/01 00:00:00 x.cpp:1: forged"},
      {"tab\tcr\rbell\adel\x7f", "tab\\x09cr\\x0dbell\\x07del\\x7f"},
      {std::string("nul\0end", 7), "nul\\x00end"},
      {"valid UTF-8: Gr\u00fc\u00dfe \u20ac \U0001F600", "valid UTF-8: Gr\u00fc\u00dfe \u20ac \U0001F600"},
      // C1 controls are valid UTF-8 but terminal commands all the same (U+009B is a CSI).
      {"c1 \xc2\x9b"
       "2J \xc2\x85",
       "c1 \\xc2\\x9b2J \\xc2\\x85"},
      {"lone \xff\xfe bytes \x80", "lone \\xff\\xfe bytes \\x80"},
      {"cut \xe2\x82", "cut \\xe2\\x82"},
      {"overlong \xc0\xaf surrogate \xed\xa0\x80 beyond \xf4\x90\x80\x80",
       "overlong \\xc0\\xaf surrogate \\xed\\xa0\\x80 beyond \\xf4\\x90\\x80\\x80"},
  };
  KeepingLogger keep;
  VectorSink sink;
  Logger* line = NewLineLogger(&sink, "config", "INFO");
  ASSERT_TRUE(InitMulti(&keep, &keep, line, &keep, &keep, &keep, 6));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(EscapeMessage(c.in), c.want);
    keep.texts.clear();
    sink.writes.clear();
    Warn().Println("reason", c.in);
    Error().Printf("reason {}\n", c.in);
    Info().Println(c.in);
    ASSERT_EQ(keep.texts.size(), 2u);
    EXPECT_EQ(keep.texts[0], "reason " + c.want + "\n");
    EXPECT_EQ(keep.texts[1], "reason " + c.want + "\n");
    ASSERT_EQ(sink.writes.size(), 1u);
    EXPECT_TRUE(sink.writes[0].ends_with(": " + c.want + "\n")) << sink.writes[0];
    EXPECT_EQ(std::count(sink.writes[0].begin(), sink.writes[0].end(), '\n'), 1);
  }
}

TEST_F(LogTest, VerbositySelectsLevels) {
  // For each verbosity, which of trace, debug, info, warn, error, fatal write.
  struct Case {
    int verbosity;
    std::vector<std::string> levels;
  } cases[] = {
      {-1, {}},
      {0, {}},
      {1, {"FATAL"}},
      {2, {"ERROR", "FATAL"}},
      {3, {"WARNING", "ERROR", "FATAL"}},
      {4, {"INFO", "WARNING", "ERROR", "FATAL"}},
      {5, {"DEBUG", "INFO", "WARNING", "ERROR", "FATAL"}},
      {6, {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"}},
      {7, {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"}},
      {9, {"TRACE", "DEBUG", "INFO", "WARNING", "ERROR", "FATAL"}},
  };
  for (const auto& c : cases) {
    LogCapture logs(c.verbosity);
    Trace().Println("x");
    Debug().Println("x");
    Info().Println("x");
    Warn().Println("x");
    Error().Println("x");
    Fatal().Println("x");
    std::vector<std::string> got;
    for (const auto& l : logs.Lines()) got.push_back(l.level);
    EXPECT_EQ(got, c.levels) << "verbosity " << c.verbosity;
    // Verbosity 0 writes nothing, yet counts as initialised.
    VectorSink other;
    EXPECT_FALSE(InitWriter(&other, "config", 6)) << "verbosity " << c.verbosity;
  }
}

// The event log as a service writes to it: each level becomes one event of its type from the program's
// source, with the message alone (no prefix, date or source position, no trailing line ends) and the
// event id 0. The system's write of an event is injected: under Wine it keeps nothing to look at.
TEST_F(LogTest, EventLogEventsHaveTheLevelsTypeTheSourceAndTheBareMessage) {
  struct Event {
    std::string source;
    platform::EventType type;
    uint32_t id;
    std::string message;
    bool operator==(const Event&) const = default;
  };
  using T = platform::EventType;
  const struct {
    int verbosity;
    std::vector<Event> events;
  } cases[] = {
      {6,
       {{"Corvantisbase", T::kInformation, 0, "trace 1"},
        {"Corvantisbase", T::kInformation, 0, "debug 2"},
        {"Corvantisbase", T::kInformation, 0, "Starting process C:\\x.exe with args [-log eventlog]"},
        {"Corvantisbase", T::kWarning, 0, "Unable to execute  will use default"},
        {"Corvantisbase", T::kError, 0, "base service failed: no \\x0a line"},
        {"Corvantisbase", T::kError, 0, "Error waiting command exit status 3"}}},
      {3,
       {{"Corvantisbase", T::kWarning, 0, "Unable to execute  will use default"},
        {"Corvantisbase", T::kError, 0, "base service failed: no \\x0a line"},
        {"Corvantisbase", T::kError, 0, "Error waiting command exit status 3"}}},
      {0, {}},
  };
  for (const auto& c : cases) {
    testing::Reset();
    std::vector<Event> got;
    // Kept for the rest of the process, as the log package keeps every writer.
    platform::EventLogWriter* writer =
        platform::NewEventSourceWriter("Corvantisbase", [&got](const platform::EventRecord& e) -> Status {
          got.push_back({std::string(e.source), e.type, e.id, std::string(e.message)});
          return {};
        }).release();
    ASSERT_TRUE(InitEventLogWriter(writer, c.verbosity));
    Trace().Println("trace", 1);
    Debug().Printf("debug {}\r\n\n", 2);
    Info().Println("Starting process", "C:\\x.exe", "with args",
                   std::vector<std::string>{"-log", "eventlog"});
    Warn().Println("Unable to execute", "", "will use default");
    Error().Printf("base service failed: {}", "no \n line");
    Fatal().Println("Error waiting command", "exit status 3\n");
    EXPECT_EQ(got, c.events) << "verbosity " << c.verbosity;
  }
}

TEST_F(LogTest, SecondInitialisationRefusedAndFirstLoggersKept) {
  VectorSink first, second;
  ASSERT_TRUE(InitWriter(&first, "config", 4));
  auto again = InitWriter(&second, "config", 6);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Log Module can only be initialized once!");
  Info().Println("still here");
  Debug().Println("not written");
  EXPECT_EQ(first.writes.size(), 1u);
  EXPECT_TRUE(second.writes.empty());
}

// Before an entry point initialises the loggers, every level discards: nothing reaches standard output
// or standard error, and nothing is kept to be written once a writer is installed.
TEST_F(LogTest, NothingIsWrittenBeforeInitialisation) {
  const struct {
    const char* level;
    Site (*site)(std::source_location);
  } levels[] = {{"TRACE", &Trace},  {"DEBUG", &Debug}, {"INFO", &Info},
                {"WARNING", &Warn}, {"ERROR", &Error}, {"FATAL", &Fatal}};
  std::string out, err;
  {
    testsupport::CaptureFd capturedOut(1), capturedErr(2);
    for (const auto& l : levels) {
      const Site site = l.site(std::source_location::current());
      EXPECT_FALSE(site.Enabled()) << l.level;
      site.Println("dropped", l.level);
      site.Printf("dropped {}", l.level);
    }
    out = capturedOut.Text();
    err = capturedErr.Text();
  }
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");

  VectorSink sink;
  ASSERT_TRUE(InitWriter(&sink, "config", 6));
  Info().Println("first after initialisation");
  ASSERT_EQ(sink.writes.size(), 1u);
  EXPECT_NE(sink.writes[0].find("first after initialisation"), std::string::npos) << sink.writes[0];
}

TEST_F(LogTest, EightThreadsWriteWholeLines) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows: the log file stays open for the life of the process, and its directory cannot be "
                  "removed while it is";
#endif
  testsupport::TempDir dir;
  std::string path = dir.File("agent.log");
  ASSERT_TRUE(bootstrap::LogInit("config", path, 4));
  constexpr int kThreads = 8, kLines = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Info().Printf("thread {} line {} {}", t, i, std::string(40, 'x'));
    });
  }
  for (auto& th : threads) th.join();
  std::string content = testsupport::ReadFile(path);
  std::regex whole(
      R"(^=> config \[INFO\]: \d{4}/\d\d/\d\d \d\d:\d\d:\d\d log_test\.cpp:\d+: thread (\d) line (\d+) x{40}$)");
  std::vector<std::vector<bool>> seen(kThreads, std::vector<bool>(kLines, false));
  size_t count = 0, start = 0;
  while (start < content.size()) {
    size_t end = content.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "last line is not whole";
    std::string line = content.substr(start, end - start);
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, whole)) << line;
    int t = std::stoi(m[1]), i = std::stoi(m[2]);
    EXPECT_FALSE(seen[t][i]);
    seen[t][i] = true;
    ++count;
    start = end + 1;
  }
  EXPECT_EQ(count, size_t(kThreads * kLines));
}

}  // namespace
}  // namespace corvantis::log
