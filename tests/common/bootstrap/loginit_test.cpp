/*
 * Tests LogInit and DataDirInit. LogInit reads a destination (stdout, stderr, discard, a file
 * path, syslog or eventlog forms) and sets up the process-wide logger for a program name at a
 * verbosity. DataDirInit checks a data directory by creating a "test-base" directory in it and
 * reporting the mkdir failure. The output streams are read through CaptureFd on descriptors 1 and
 * 2. The fixture resets the logger and unsets INVOCATION_ID around every test because both are
 * process-wide. With that variable set, eventlog takes its service form.
 */
#include "common/bootstrap/loginit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <filesystem>

#include "common/log/log.h"
#include "common/platform/environment.h"
#include "support/capture_fd.h"
#include "support/temp_dir.h"

namespace corvantis::bootstrap {
namespace {

using testsupport::TempDir;

class LogInitTest : public ::testing::Test {
 protected:
  // Without the reset, a logger set up by an earlier test would make Enabled() true in the refusal
  // checks. With the variable unset, eventlog runs in its console form unless a test sets it.
  void SetUp() override {
    log::testing::Reset();
    ASSERT_TRUE(platform::UnsetEnv("INVOCATION_ID"));
  }
  void TearDown() override {
    log::testing::Reset();
    ASSERT_TRUE(platform::UnsetEnv("INVOCATION_ID"));
  }
};

// Destinations are matched by prefix, so "syslogfile.log" is refused as a malformed syslog
// specifier and "eventlogs" as a malformed event log one. Neither is taken as a file path.
TEST_F(LogInitTest, RefusedDestinations) {
  struct Case {
    const char* destination;
    const char* error;
  } cases[] = {
      {"syslog", "Syslog is not supported on this system"},
      {"syslog:tcp:localhost:1234", "Syslog is not supported on this system"},
      {"syslog:udp:host", "Syslog is not supported on this system"},
      {"syslog:tcp", "Invalid syslog specifier format. Use syslog:<tcp or udp>:<host:port>"},
      {"syslogfile.log", "Invalid syslog specifier format. Use syslog:<tcp or udp>:<host:port>"},
      {"eventlogs", "Invalid event log specifier format. Use eventlog:<remote host>"},
  };
  for (const auto& c : cases) {
    auto s = LogInit("config", c.destination, 4);
    ASSERT_FALSE(s) << c.destination;
    EXPECT_EQ(s.error().text(), c.error) << c.destination;
    // A refusal initialises nothing.
    EXPECT_FALSE(log::Fatal().Enabled()) << c.destination;
  }
}

// After each Reset a new LogInit sets the destination again. Lines take the form "=> <program>
// [LEVEL]: ...: message". With discard, even an error at verbosity 6 reaches neither stream.
TEST_F(LogInitTest, StreamsAndDiscard) {
  {
    testsupport::CaptureFd out(1);
    ASSERT_TRUE(LogInit("config", "stdout", 4));
    log::Info().Println("to stdout");
    EXPECT_NE(out.Text().find("=> config [INFO]: "), std::string::npos);
    EXPECT_NE(out.Text().find(": to stdout\n"), std::string::npos);
  }
  log::testing::Reset();
  {
    testsupport::CaptureFd err(2);
    ASSERT_TRUE(LogInit("base", "stderr", 4));
    log::Warn().Println("to stderr");
    EXPECT_NE(err.Text().find("=> base [WARNING]: "), std::string::npos);
  }
  log::testing::Reset();
  {
    testsupport::CaptureFd out(1), err(2);
    ASSERT_TRUE(LogInit("config", "discard", 6));
    log::Error().Println("gone");
    EXPECT_EQ(out.Text(), "");
    EXPECT_EQ(err.Text(), "");
  }
}

TEST_F(LogInitTest, FileIsCreated0644AndAppendedTo) {
#if defined(_WIN32)
  GTEST_SKIP() << "Windows: the log file stays open for the life of the process, and its directory cannot be "
                  "removed while it is";
#endif
  TempDir dir;
  std::string path = dir.File("agent.log");
  // A umask of 022 leaves a requested 0644 unchanged, so the check sees the mode LogInit asked for
  // and not the runner's umask. It is restored once the file exists.
  mode_t old = umask(022);
  ASSERT_TRUE(LogInit("config", path, 4));
  umask(old);
  log::Info().Println("first");
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // Existing content is written after a reset. The second LogInit must append after it, not
  // truncate it.
  log::testing::Reset();
  testsupport::WriteFile(path, "existing line\n");
  ASSERT_TRUE(LogInit("config", path, 4));
  log::Info().Println("second");
  std::string content = testsupport::ReadFile(path);
  EXPECT_TRUE(content.starts_with("existing line\n=> config [INFO]: ")) << content;
  EXPECT_TRUE(content.ends_with(": second\n")) << content;
}

// A path whose parent directory is missing fails with the platform error text and leaves the
// logger uninitialised.
TEST_F(LogInitTest, UnopenableFileReturnsPlatformError) {
  TempDir dir;
  std::string path = dir.File("missing/agent.log");
  auto s = LogInit("config", path, 4);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "open " + path + ": no such file or directory");
  EXPECT_FALSE(log::Fatal().Enabled());
}

// In console form, eventlog with or without a host writes to stdout as
// "Corvantis<program>.<kind>(0)". Trace maps to info and fatal maps to error. The trailing
// "\r\n\n" collapses to one line end.
TEST_F(LogInitTest, EventLogInConsoleWritesSourceKindAndIdToStdout) {
  for (const char* destination : {"eventlog", "eventlog:", "eventlog:otherhost"}) {
    log::testing::Reset();
    testsupport::CaptureFd out(1);
    ASSERT_TRUE(LogInit("config", destination, 6)) << destination;
    log::Info().Println("hello", 3);
    log::Trace().Printf("trace line\r\n\n");
    log::Warn().Println("careful");
    log::Error().Println("broken");
    log::Fatal().Println("very");
    EXPECT_EQ(out.Text(),
              "Corvantisconfig.info(0): hello 3\n"
              "Corvantisconfig.info(0): trace line\n"
              "Corvantisconfig.warn(0): careful\n"
              "Corvantisconfig.error(0): broken\n"
              "Corvantisconfig.error(0): very\n")
        << destination;
  }
}

#if !defined(_WIN32)
// Windows: the service control manager starts a service, which no environment variable stands for, and
// the event log is the system's own.
TEST_F(LogInitTest, EventLogInServiceModeUsesJournalAndRefusesRemoteHost) {
  // Setting INVOCATION_ID selects the service form. There a remote host is refused and plain
  // eventlog writes to the journal, leaving stdout empty.
  ASSERT_TRUE(platform::SetEnv("INVOCATION_ID", "0123456789abcdef"));
  auto remote = LogInit("base", "eventlog:otherhost", 4);
  ASSERT_FALSE(remote);
  EXPECT_EQ(remote.error().text(), "Remote event log on host otherhost is not supported on this system");

  testsupport::CaptureFd out(1);
  ASSERT_TRUE(LogInit("base", "eventlog", 4));
  log::Info().Println("to the journal");
  EXPECT_EQ(out.Text(), "");  // the journal, not the console
}
#endif

// A successful check leaves no test-base behind. An empty leftover is removed before the check,
// but a non-empty one makes mkdir fail with "file exists". A missing data directory fails with "no
// such file or directory".
TEST(DataDirInit, Cases) {
  TempDir dir;
  EXPECT_TRUE(DataDirInit("base", dir.str()));
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "test-base"));

  // A leftover empty test directory is removed first.
  std::filesystem::create_directory(dir.path() / "test-base");
  EXPECT_TRUE(DataDirInit("base", dir.str()));

  // A leftover non-empty one cannot be, and the check fails.
  std::filesystem::create_directory(dir.path() / "test-base");
  testsupport::WriteFile(dir.path() / "test-base" / "x", "x");
  auto s = DataDirInit("base", dir.str());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "mkdir " + dir.File("test-base") + ": file exists");

  // A missing directory fails.
  auto missing = DataDirInit("base", dir.File("nope"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(),
            "mkdir " + testsupport::Native(dir.File("nope/test-base")) + ": no such file or directory");
}

#if !defined(_WIN32)
// Windows: the read-only attribute of a directory keeps nobody from adding to it; its access list would.
TEST(DataDirInit, ReadOnlyDirectoryFails) {
  // Permission bits do not stop root from writing, so a forked child drops to the unprivileged ids
  // given to setgid and setuid before the check.
  if (geteuid() == 0) {
    // root writes anywhere; drop to an unprivileged user in a child for the check.
    TempDir dir;
    // Read and search for others let the unprivileged child reach the directory while no one has
    // write permission. Mode 01777 on the parent lets the child pass through it.
    std::filesystem::permissions(
        dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
                        std::filesystem::perms::group_read | std::filesystem::perms::others_read |
                        std::filesystem::perms::others_exec);
    chmod(dir.path().parent_path().c_str(), 01777);
    pid_t pid = fork();
    if (pid == 0) {
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      auto s = DataDirInit("base", dir.str());
      // The child exits 0 only for the expected refusal, 1 for any other result and 3 if dropping
      // ids failed. The parent needs a normal exit with status 0.
      _exit(!s && s.error().text() == "mkdir " + dir.File("test-base") + ": permission denied" ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    return;
  }
  TempDir dir;
  // Owner read and search without write makes mkdir inside fail with "permission denied" for a
  // non-root owner.
  std::filesystem::permissions(dir.path(),
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto s = DataDirInit("base", dir.str());
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "mkdir " + dir.File("test-base") + ": permission denied");
}
#endif

}  // namespace
}  // namespace corvantis::bootstrap
