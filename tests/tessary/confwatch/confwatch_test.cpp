#include "tessary/confwatch/confwatch.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "common/sync/select.h"
#include "support/chan_wait.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/threads.h"

namespace corvantis::tessary::confwatch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::WriteFile;

std::string ConfigText(const std::string& tags) {
  return "account = 01234567-89ab-cdef-0123-456789abcdef\n"
         "apikey = abcdefghijklmnopqrstuvwxyz0123\n"
         "intake = http://127.0.0.1:9/intake\n"
         "tags = " +
         tags + "\n";
}

std::optional<conf::Config> Take(const Listener& l, std::chrono::milliseconds limit = 5s) {
  std::optional<conf::Config> c;
  sync::Select sel;
  sel.Recv(*l, c);
  sel.Timeout(limit);
  sel.Wait();
  return c;
}

class ConfigWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"CORVANTIS_ACCOUNT", "CORVANTIS_KEY", "CORVANTIS_INTAKE", "CORVANTIS_TAGS"})
      unsetenv(v);
  }
  // Fast pauses; `polling` is raised once the poller has taken its first look, after which every change
  // of the file is seen.
  ConfigWatcherOptions Fast() {
    return ConfigWatcherOptions{
        .maxPollDelay = 20ms, .firstPollPause = 5ms, .retryBaseDelay = 10ms, .pollerStarted = [this] {
          polling.Raise();
        }};
  }
  void AwaitPolling() { ASSERT_TRUE(polling.WaitFor(10s)); }

  sync::Signal polling;

  LogCapture logs;
  TempDir dir;
  std::string path = dir.File("agent.ini");
};

TEST_F(ConfigWatcherTest, ListenersGetFirstLoadAndLaterOnesGetItAtOnce) {
  WriteFile(path, ConfigText("env:one"));
  ConfigWatcher w(path, Fast());
  Listener early = w.CreateListener();
  w.Start();
  auto first = Take(early);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Tags.at("env"), "one");

  Listener late = w.CreateListener();
  auto atOnce = late->TryRecv();
  ASSERT_TRUE(atOnce);
  EXPECT_EQ(atOnce->Tags.at("env"), "one");
  EXPECT_TRUE(logs.Has("INFO", "Checking configuration with new fsWatch"));
  EXPECT_TRUE(logs.Has("INFO", "New configuration looks good. Updating configuration."));
  w.Stop();
  w.Wait();
}

// The API key in a file that others may read: one Warn line for each load that finds the file so, none
// for a load after the permissions were put right.
TEST_F(ConfigWatcherTest, EachLoadOfAFileOthersMayReadWarnsOnce) {
  const std::string warning =
      "Configuration file " + path + " is readable by other users and holds the API key";
  const std::string loaded = "New configuration looks good. Updating configuration.";
  WriteFile(path, ConfigText("env:one"));
  fs::permissions(path, fs::perms(0644));
  ConfigWatcher w(path, Fast());
  Listener l = w.CreateListener();
  w.Start();
  ASSERT_TRUE(Take(l));
  AwaitPolling();
  EXPECT_EQ(logs.Count("WARNING", warning), 1);

  fs::permissions(path, fs::perms(0600));
  ASSERT_TRUE(Take(l));
  ASSERT_TRUE(logs.WaitForContaining("INFO", loaded, 2));
  EXPECT_EQ(logs.Count("WARNING", warning), 1);

  fs::permissions(path, fs::perms(0640));
  WriteFile(path, ConfigText("env:two"));
  ASSERT_TRUE(Take(l));
  ASSERT_TRUE(logs.WaitForContaining("INFO", loaded, 3));
  EXPECT_EQ(logs.Count("WARNING", warning), 1);

  fs::permissions(path, fs::perms(0604));
  ASSERT_TRUE(Take(l));
  ASSERT_TRUE(logs.WaitForContaining("INFO", loaded, 4));
  EXPECT_EQ(logs.Count("WARNING", warning), 2);
  w.Stop();
  w.Wait();
}

TEST_F(ConfigWatcherTest, BadSaveKeepsLastGoodThenCorrectedIsHandedOut) {
  WriteFile(path, ConfigText("env:one"));
  ConfigWatcher w(path, Fast());
  Listener l = w.CreateListener();
  w.Start();
  ASSERT_TRUE(Take(l));
  AwaitPolling();

  WriteFile(path, "account = 01234567-89ab-cdef-0123-456789abcdef\n[unclosed\n");
  ASSERT_TRUE(logs.WaitFor("WARNING",
                           "New configuration file has errors in it. Using last known good config (if any). "
                           "unclosed section: [unclosed"));
  EXPECT_FALSE(Take(l, 100ms));

  WriteFile(path, ConfigText("env:two"));
  auto fixed = Take(l);
  ASSERT_TRUE(fixed);
  EXPECT_EQ(fixed->Tags.at("env"), "two");
  EXPECT_TRUE(logs.Has("INFO", "Configuration file " + path + " change detected"));
}

TEST_F(ConfigWatcherTest, DeleteLogsFatalAndRecreatedFileIsHandedOut) {
  WriteFile(path, ConfigText("env:one"));
  ConfigWatcher w(path, Fast());
  Listener l = w.CreateListener();
  w.Start();
  ASSERT_TRUE(Take(l));
  AwaitPolling();
  fs::remove(path);
  ASSERT_TRUE(logs.WaitFor("FATAL", "Config file removed " + path +
                                        ". If config remains missing, agent will be unable to start again."));
  EXPECT_FALSE(Take(l, 100ms));
  WriteFile(path, ConfigText("env:back"));
  auto back = Take(l);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Tags.at("env"), "back");
}

TEST_F(ConfigWatcherTest, MissingAtStartThenCreated) {
  ConfigWatcher w(path, Fast());
  Listener l = w.CreateListener();
  w.Start();
  ASSERT_TRUE(logs.WaitFor("INFO", "Waiting for configuration in " + path + " (no restart necessary)"));
  AwaitPolling();
  EXPECT_TRUE(logs.Contains("ERROR", "Cannot read initial configuration "));
  WriteFile(path, ConfigText("env:new"));
  auto got = Take(l);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Tags.at("env"), "new");
}

TEST_F(ConfigWatcherTest, TouchHandsOutAnEqualConfiguration) {
  WriteFile(path, ConfigText("env:one a:b"));
  ConfigWatcher w(path, Fast());
  Listener l = w.CreateListener();
  w.Start();
  auto first = Take(l);
  ASSERT_TRUE(first);
  AwaitPolling();
  fs::last_write_time(path, fs::last_write_time(path) + 1s);
  auto again = Take(l);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->String(), first->String());
  EXPECT_EQ(again->TagStrings(), first->TagStrings());
}

TEST_F(ConfigWatcherTest, FileWrittenInTwoHalvesIsHandedOutComplete) {
  WriteFile(path, ConfigText("env:one"));
  ConfigWatcher w(path, Fast());
  Listener l = w.CreateListener();
  w.Start();
  ASSERT_TRUE(Take(l));
  AwaitPolling();
  std::string full = ConfigText("env:two");
  std::string firstHalf = full.substr(0, full.size() / 2);
  WriteFile(path, firstHalf);
  // The half file fails to load (the tags key is missing); wait until that was seen.
  ASSERT_TRUE(logs.WaitFor("", "Configuration file " + path + " change detected"));
  WriteFile(path, full);
  // Whatever was handed out in between, the last configuration is the complete one.
  std::optional<conf::Config> last;
  while (auto c = Take(l, 300ms)) last = c;
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Tags.at("env"), "two");
}

// The poller waits out an hour-long pause from its start; Stop ends it at once, and Wait returns only
// after the poller's task has ended too.
TEST_F(ConfigWatcherTest, StopThenWaitEndsALongPollPauseAtOnce) {
  WriteFile(path, ConfigText("env:one"));
  ConfigWatcher w(path,
                  ConfigWatcherOptions{
                      .maxPollDelay = 1h, .firstPollPause = 1h, .retryBaseDelay = 1s, .pollerStarted = {}});
  Listener l = w.CreateListener();
  w.Start();
  ASSERT_TRUE(Take(l));
  ASSERT_TRUE(testsupport::WaitThreadsNamed("fsnotify-", 1));
  auto start = std::chrono::steady_clock::now();
  w.Stop();
  w.Wait();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(testsupport::WaitThreadsNamed("fsnotify-", 0, 1s));
  EXPECT_TRUE(logs.Has("TRACE", "Stopping configuration file watcher"));
  EXPECT_TRUE(logs.Has("TRACE", "Waiting configuration file watcher"));
}

TEST_F(ConfigWatcherTest, ListenerThatStopsTakingCanRemoveItselfDuringDelivery) {
  WriteFile(path, ConfigText("env:one"));
  ConfigWatcher w(path, Fast());
  Listener stuck = w.CreateListener();  // never read: its one slot fills with the first load
  Listener other = w.CreateListener();
  w.Start();
  ASSERT_TRUE(Take(other));
  AwaitPolling();
  WriteFile(path, ConfigText("env:two"));
  // Wait until the watcher is blocked delivering to `stuck`; removing it must not wait behind that.
  ASSERT_TRUE(testsupport::WaitBlocked(*stuck, 1));
  ASSERT_EQ(stuck->Blocked(), 1u);
  w.RemoveListener(stuck);
  auto first = stuck->Recv();  // the buffered first load, then end-of-queue
  EXPECT_TRUE(first);
  EXPECT_FALSE(stuck->Recv());
  // And the watcher goes on delivering to the others.
  auto two = Take(other);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->Tags.at("env"), "two");
  w.Stop();
  w.Wait();
}

// Start, stop and destroy in quick succession: once Wait has returned, no task of the watcher (its poller's
// included) may touch it, so the start hook is never called after Wait, and never through a destroyed
// watcher (which the asan build reports).
TEST_F(ConfigWatcherTest, NoTaskTouchesTheWatcherAfterWait) {
  struct Round {
    std::atomic<bool> waited{false};
  };
  std::atomic<int> lateCalls{0};
  for (int i = 0; i < 300; ++i) {
    auto round = std::make_shared<Round>();
    ConfigWatcherOptions options = Fast();
    options.pollerStarted = [round, &lateCalls] {
      if (round->waited) ++lateCalls;
    };
    auto w = std::make_unique<ConfigWatcher>(path, options);
    w->Start();
    w->Stop();
    w->Wait();
    round->waited = true;
    w.reset();
  }
  EXPECT_TRUE(testsupport::WaitThreadsNamed("fsnotify-", 0));
  EXPECT_EQ(lateCalls, 0);
}

// The poller's first look and the first load see the same file: a save made as soon as the first load
// was handed out is handed out too.
TEST_F(ConfigWatcherTest, SaveRightAfterTheFirstLoadIsHandedOut) {
  for (int i = 0; i < 100; ++i) {
    WriteFile(path, ConfigText("env:one"));
    ConfigWatcher w(path, Fast());
    Listener l = w.CreateListener();
    w.Start();
    auto first = Take(l);
    ASSERT_TRUE(first) << "round " << i;
    ASSERT_EQ(first->Tags.at("env"), "one");
    WriteFile(path, ConfigText("env:second"));
    auto saved = Take(l, 1s);
    ASSERT_TRUE(saved) << "save in round " << i << " not handed out";
    EXPECT_EQ(saved->Tags.at("env"), "second");
    w.Stop();
    w.Wait();
  }
}

TEST_F(ConfigWatcherTest, PollerErrorsAreLoggedAndWatchingGoesOn) {
  fs::create_directory(path);
  ConfigWatcher w(path, Fast());
  Listener l = w.CreateListener();
  w.Start();
  ASSERT_TRUE(
      logs.WaitFor("WARNING", "fsnotify error watching config file " + path + " dir where file should be"));
  AwaitPolling();
  fs::remove(path);
  WriteFile(path, ConfigText("env:file"));
  auto got = Take(l);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Tags.at("env"), "file");
}

}  // namespace
}  // namespace corvantis::tessary::confwatch
