#include "common/fsnotify/fsnotify.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "common/sync/select.h"
#include "support/chan_wait.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "support/threads.h"

namespace corvantis::fsnotify {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::LogCapture;
using testsupport::TempDir;
using testsupport::WriteFile;

// Something the poller reported: an event or an error.
struct Report {
  std::optional<Event> event;
  std::optional<std::string> error;
};

// The poller with the system's pauses (100 ms after a change, doubling up to 1 s) on a clock that moves
// only when a test lets the polling task take its next look.
class PollerTest : public ::testing::Test {
 protected:
  // The next report, or nothing within `limit`.
  std::optional<Report> Next(std::chrono::milliseconds limit = 3s) {
    std::optional<Event> e;
    std::optional<Error> err;
    sync::Select sel;
    int kEvent = sel.Recv(watcher.Events(), e);
    int kError = sel.Recv(watcher.Errors(), err);
    sel.Timeout(limit);
    int got = sel.Wait();
    if (got == kEvent) return Report{e, std::nullopt};
    if (got == kError) return Report{std::nullopt, err->text()};
    return std::nullopt;
  }
  // Lets the polling task take its next look: moves the clock to the end of the pause it waits in, and
  // returns once the look is over (the task pauses again or delivers what it found), so that a change the
  // test makes afterwards is seen only by a later look. Returns the pause.
  std::optional<std::chrono::nanoseconds> Poll() {
    auto pause = clock->NextWait();
    EXPECT_TRUE(pause) << "the polling task is not pausing";
    if (!pause) return pause;
    clock->Advance(*pause);
    const auto limit = std::chrono::steady_clock::now() + 10s;
    while (clock->Waiting() == 0 && watcher.Events().Blocked() == 0 && watcher.Errors().Blocked() == 0) {
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the look does not end";
        break;
      }
      std::this_thread::sleep_for(100us);
    }
    return pause;
  }
  void ExpectEvent(Op op) {
    Poll();
    auto r = Next();
    ASSERT_TRUE(r.has_value()) << "no report, wanted " << op.String();
    ASSERT_TRUE(r->event.has_value()) << "error " << *r->error << ", wanted " << op.String();
    EXPECT_EQ(r->event->File, path);
    EXPECT_EQ(r->event->Op.String(), op.String());
  }
  // Nothing is reported over several looks: after each one the task pauses again, delivering nothing.
  void ExpectQuiet() {
    for (int i = 0; i < 5; ++i) {
      Poll();
      if (watcher.Events().Blocked() != 0 || watcher.Errors().Blocked() != 0) {
        auto r = Next(0ms);
        ADD_FAILURE() << "look " << i << " reported "
                      << (r && r->event ? r->event->String()
                          : r           ? *r->error
                                        : "nothing");
        return;
      }
    }
  }

  LogCapture logs;
  TempDir dir;
  std::string path = dir.File("agent.ini");
  const std::shared_ptr<testsupport::FakeClock> clock = std::make_shared<testsupport::FakeClock>();
  Watcher watcher{WatcherOptions{.clock = clock}};
};

TEST(OpTest, StringForms) {
  struct Case {
    uint32_t bits;
    const char* text;
  } cases[] = {{0, ""},      {1, "CREATE"},       {2, "WRITE"},         {4, "REMOVE"},
               {8, "CHMOD"}, {3, "CREATE|WRITE"}, {12, "REMOVE|CHMOD"}, {15, "CREATE|WRITE|REMOVE|CHMOD"},
               {16, ""}};
  for (const auto& c : cases) EXPECT_EQ(Op{c.bits}.String(), c.text) << c.bits;
  EXPECT_EQ((Event{"/etc/a b.ini", Write}).String(), "\"/etc/a b.ini\": WRITE");
  EXPECT_EQ((Event{"c:\\x\"y\n", Create}).String(), "\"c:\\\\x\\\"y\\n\": CREATE");
  EXPECT_EQ((Event{"/é", Remove}).String(), "\"/é\": REMOVE");
}

TEST_F(PollerTest, MissingThenCreatedGivesOneCreate) {
  ASSERT_TRUE(watcher.Add(path));
  ExpectQuiet();
  WriteFile(path, "a=1\n");
  ExpectEvent(Create);
  ExpectQuiet();
}

TEST_F(PollerTest, DeleteGivesOneRemoveThenCreateAgain) {
  WriteFile(path, "a=1\n");
  ASSERT_TRUE(watcher.Add(path));
  ExpectQuiet();
  fs::remove(path);
  ExpectEvent(Remove);
  ExpectQuiet();
  WriteFile(path, "a=2\n");
  ExpectEvent(Create);
}

// Add takes the first look itself: a change made as soon as it returned is reported, whenever the
// polling task gets to run.
TEST_F(PollerTest, ChangeRightAfterAddIsReported) {
  for (int i = 0; i < 50; ++i) {
    path = dir.File("agent" + std::to_string(i) + ".ini");
    WriteFile(path, "a=1\n");
    ASSERT_TRUE(watcher.Add(path));
    WriteFile(path, "a=12\n");
    Poll();
    auto r = Next(1s);
    ASSERT_TRUE(r && r->event) << "round " << i << ": the change was not reported";
    EXPECT_EQ(r->event->String(), (Event{path, Write}).String());
    ASSERT_TRUE(watcher.Remove(path));
    // The removed watch's task has ended, so the next round's pause is the new task's.
    ASSERT_TRUE(testsupport::WaitThreadsNamed("fsnotify-", 0)) << "round " << i;
  }
}

TEST_F(PollerTest, ContentChangesGiveWrite) {
  WriteFile(path, "a=1\n");
  auto original = fs::last_write_time(path);
  ASSERT_TRUE(watcher.Add(path));
  ExpectQuiet();

  // Only the modification time.
  fs::last_write_time(path, original + 1s);
  ExpectEvent(Write);
  ExpectQuiet();

  // Only the size (time put back to what it was).
  auto before = fs::last_write_time(path);
  WriteFile(path, "a=12\n");
  fs::last_write_time(path, before);
  ExpectEvent(Write);
  ExpectQuiet();

  // Another file of equal size and time renamed over it.
  auto now = fs::last_write_time(path);
  std::string other = dir.File("other.ini");
  WriteFile(other, "b=34\n");
  fs::last_write_time(other, now);
  fs::rename(other, path);
  ExpectEvent(Write);
  ExpectQuiet();
}

TEST_F(PollerTest, ModeChangeGivesChmod) {
  WriteFile(path, "a=1\n");
  ASSERT_TRUE(watcher.Add(path));
  ExpectQuiet();
  fs::permissions(path, fs::perms::owner_write, fs::perm_options::remove);
  ExpectEvent(Chmod);
  ExpectQuiet();
}

TEST_F(PollerTest, DirectoryReportedOnceThenFileInItsPlaceGivesChmod) {
  WriteFile(path, "a=1\n");
  ASSERT_TRUE(watcher.Add(path));
  ExpectQuiet();
  fs::remove(path);
  ExpectEvent(Remove);
  fs::create_directory(path);
  Poll();
  auto r = Next();
  ASSERT_TRUE(r && r->error);
  EXPECT_EQ(*r->error, "dir where file should be");
  ExpectQuiet();  // not repeated while the directory stays
  EXPECT_EQ(logs.Count("ERROR", "Got directory, expected file " + path), 1);

  // Swap a file into the directory's place between two looks, so no look sees the name missing.
  std::string file = dir.File("file.ini");
  WriteFile(file, "a=1\n");
  fs::rename(path, dir.File("directory-before"));
  fs::rename(file, path);
  ExpectEvent(Chmod);
  ExpectQuiet();
}

// While nothing changes the pauses double from 100 ms up to the 1 s cap; after a change, a directory
// in the file's place included, they start from 100 ms again. All on the watcher's clock.
TEST_F(PollerTest, PausesDoubleWhileNothingChangesAndStartOverAfterAChange) {
  using Pauses = std::vector<std::chrono::nanoseconds>;
  auto pauses = [&](int n) {
    Pauses out;
    for (int i = 0; i < n; ++i) out.push_back(Poll().value_or(0s));
    return out;
  };
  WriteFile(path, "a=1\n");
  ASSERT_TRUE(watcher.Add(path));
  EXPECT_EQ(pauses(7), (Pauses{100ms, 200ms, 400ms, 800ms, 1s, 1s, 1s}));

  WriteFile(path, "a=12\n");
  ExpectEvent(Write);  // after a pause of 1 s
  EXPECT_EQ(pauses(3), (Pauses{100ms, 200ms, 400ms}));

  // A directory is no change: the pauses go on growing while it stays.
  fs::remove(path);
  ExpectEvent(Remove);
  fs::create_directory(path);
  Poll();
  auto r = Next();
  ASSERT_TRUE(r && r->error);
  EXPECT_EQ(pauses(5), (Pauses{200ms, 400ms, 800ms, 1s, 1s}));
}

TEST_F(PollerTest, AddRemoveCloseErrors) {
  ASSERT_TRUE(watcher.Add(path));
  auto again = watcher.Add(path);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "Watch exists for file " + path);
  auto unknown = watcher.Remove(dir.File("nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "watch does not exist");
  EXPECT_TRUE(watcher.Remove(path));
  EXPECT_TRUE(watcher.Add(path));  // a new watch for the same path
  EXPECT_TRUE(watcher.Close());
  EXPECT_TRUE(watcher.Close());
  auto add = watcher.Add(path);
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().text(), "poller is closed");
  auto rem = watcher.Remove(path);
  ASSERT_FALSE(rem);
  EXPECT_EQ(rem.error().text(), "poller is closed");
  EXPECT_TRUE(logs.Has("TRACE", "Creating file watch " + path));
  EXPECT_TRUE(logs.Has("TRACE", "Removing file watch " + path));
  EXPECT_TRUE(logs.Has("TRACE", "Closing file watcher"));
}

TEST_F(PollerTest, UntakenEventDroppedWhenWatchRemovedAndTaskEnds) {
  ASSERT_TRUE(watcher.Add(path));
  ASSERT_TRUE(testsupport::WaitThreadsNamed("fsnotify-", 1));  // the task has started and named itself
  WriteFile(path, "a=1\n");
  Poll();
  // Wait until the task is blocked delivering Create, which nobody takes.
  ASSERT_TRUE(testsupport::WaitBlocked(watcher.Events(), 1));
  ASSERT_EQ(watcher.Events().Blocked(), 1u);
  ASSERT_TRUE(watcher.Remove(path));
  EXPECT_TRUE(testsupport::WaitThreadsNamed("fsnotify-", 0));
  EXPECT_FALSE(watcher.Events().TryRecv().has_value());
}

// Close returns only after every polling task has ended, a delivering one and a removed one included.
TEST_F(PollerTest, CloseWaitsForEveryPollingTask) {
  fs::create_directory(path);  // reported at the first poll, whenever the first look was taken
  for (int i = 0; i < 20; ++i) {
    Watcher w(WatcherOptions{.maxPollDelay = 20ms, .firstPause = 5ms});
    std::string removed = dir.File("removed.ini");
    ASSERT_TRUE(w.Add(path));
    ASSERT_TRUE(w.Add(removed));
    ASSERT_TRUE(w.Add(dir.File("quiet.ini")));
    ASSERT_TRUE(w.Remove(removed));
    ASSERT_TRUE(testsupport::WaitBlocked(w.Errors(), 1));
    ASSERT_TRUE(w.Close());
    ASSERT_EQ(w.Errors().Blocked(), 0u) << "round " << i;
  }
  EXPECT_TRUE(testsupport::WaitThreadsNamed("fsnotify-", 0));
}

}  // namespace
}  // namespace corvantis::fsnotify
