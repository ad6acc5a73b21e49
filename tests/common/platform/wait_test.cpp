// WaitReady with real pipes, real children and wake-ups raised from other threads.
#include "common/platform/wait.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace corvantis::platform {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// What a wait reported, as text, for comparing whole outcomes: "output child woken", "none".
std::string Text(const std::expected<Readiness, Error>& r) {
  if (!r) return "error: " + r.error().text();
  std::string t;
  if (r->Output) t += "output ";
  if (r->Child) t += "child ";
  if (r->Woken) t += "woken ";
  if (t.empty()) return "none";
  t.pop_back();
  return t;
}

// The test child (support/test_child.cpp) with `args`, its standard streams as given.
std::unique_ptr<Process> StartChild(std::vector<std::string> args, int in = kStdinFd, int out = kStdoutFd) {
  auto p = Process::Start({.Path = TEST_CHILD, .Args = std::move(args), .Stdin = in, .Stdout = out});
  EXPECT_TRUE(p) << p.error().text();
  return p ? std::move(*p) : nullptr;
}

std::string ReadText(PipeEnd& end, size_t size) {
  std::string buf(size, '\0');
  auto n = end.Read(buf.data(), buf.size());
  if (!n) return "error: " + n.error().text();
  buf.resize(*n);
  return buf;
}

TEST(WaitReadyTest, ReportsEachReadyMemberAndNothingElse) {
  struct Case {
    std::string name;
    // Prepares the members; the wait gets a deadline 10 s away, so only readiness can end it at once.
    std::function<void(Pipe& pipe, Wakeup& wake)> prepare;
    bool output, child, wake;
    std::string want;
  };
  const Case cases[] = {
      {"data waiting", [](Pipe& p, Wakeup&) { ASSERT_TRUE(p.Write->WriteAll("x\n")); }, true, false, false,
       "output"},
      {"writer gone", [](Pipe& p, Wakeup&) { ASSERT_TRUE(p.Write->Close()); }, true, false, false, "output"},
      {"our end closed", [](Pipe& p, Wakeup&) { ASSERT_TRUE(p.Read->Close()); }, true, false, false,
       "output"},
      {"raised before", [](Pipe&, Wakeup& w) { w.Raise(); }, true, false, true, "woken"},
      {"data and raised",
       [](Pipe& p, Wakeup& w) {
         ASSERT_TRUE(p.Write->WriteAll("x\n"));
         w.Raise();
       },
       true, false, true, "output woken"},
      {"data, output not asked for",
       [](Pipe& p, Wakeup& w) {
         ASSERT_TRUE(p.Write->WriteAll("x\n"));
         w.Raise();
       },
       false, false, true, "woken"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pipe = NewPipe();
    ASSERT_TRUE(pipe);
    auto wake = Wakeup::New();
    ASSERT_TRUE(wake);
    c.prepare(*pipe, **wake);
    const auto start = Steady::now();
    const auto got =
        WaitReady({.Output = c.output ? pipe->Read.get() : nullptr, .Wake = c.wake ? wake->get() : nullptr},
                  start + 10s);
    EXPECT_EQ(Text(got), c.want);
    EXPECT_LT(Steady::now() - start, 5s);
  }
}

TEST(WaitReadyTest, AReadAfterAReadyOutputDoesNotBlockAndNothingReadyWaitsTheDeadline) {
  auto pipe = NewPipe();
  ASSERT_TRUE(pipe);
  auto start = Steady::now();
  EXPECT_EQ(Text(WaitReady({.Output = pipe->Read.get()}, start + 50ms)), "none");
  EXPECT_GE(Steady::now() - start, 50ms);
  // A deadline already past looks without waiting.
  EXPECT_EQ(Text(WaitReady({.Output = pipe->Read.get()}, start)), "none");

  std::thread writer([&] { ASSERT_TRUE(pipe->Write->WriteAll("late\n")); });
  start = Steady::now();
  EXPECT_EQ(Text(WaitReady({.Output = pipe->Read.get()}, start + 10s)), "output");
  EXPECT_LT(Steady::now() - start, 5s);
  char buf[16];
  auto n = pipe->Read->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "late\n");
  writer.join();
  // Read to the end, the output is not ready again until the writer goes.
  EXPECT_EQ(Text(WaitReady({.Output = pipe->Read.get()}, Steady::now() + 20ms)), "none");
  ASSERT_TRUE(pipe->Write->Close());
  EXPECT_EQ(Text(WaitReady({.Output = pipe->Read.get()}, Steady::now() + 10s)), "output");
  EXPECT_EQ(pipe->Read->Read(buf, sizeof buf).value_or(99), 0u);
}

TEST(WaitReadyTest, BytesAreHandedOutInOrderAcrossReadsAndAWaitThatTimedOutLosesNothing) {
  auto pipe = NewPipe();
  ASSERT_TRUE(pipe);
  // A wait that ends by its deadline may leave a read in flight: what arrives later is not lost.
  EXPECT_EQ(Text(WaitReady({.Output = pipe->Read.get()}, Steady::now() + 20ms)), "none");
  ASSERT_TRUE(pipe->Write->WriteAll("abcdef"));
  EXPECT_EQ(Text(WaitReady({.Output = pipe->Read.get()}, Steady::now() + 10s)), "output");
  EXPECT_EQ(ReadText(*pipe->Read, 2), "ab");
  EXPECT_EQ(Text(WaitReady({.Output = pipe->Read.get()}, Steady::now() + 10s)), "output") << "cdef waits";
  EXPECT_EQ(ReadText(*pipe->Read, 3), "cde");
  ASSERT_TRUE(pipe->Write->WriteAll("gh"));
  std::string rest;
  while (rest.size() < 3) {
    ASSERT_EQ(Text(WaitReady({.Output = pipe->Read.get()}, Steady::now() + 10s)), "output");
    rest += ReadText(*pipe->Read, 16);
  }
  EXPECT_EQ(rest, "fgh");
  EXPECT_EQ(Text(WaitReady({.Output = pipe->Read.get()}, Steady::now() + 20ms)), "none");
  // Closed with a read in flight: the end is ready (its Read fails at once), and nothing hangs.
  ASSERT_TRUE(pipe->Read->Close());
  EXPECT_EQ(Text(WaitReady({.Output = pipe->Read.get()}, Steady::now() + 10s)), "output");
  EXPECT_EQ(ReadText(*pipe->Read, 16), "error: read: file already closed");
  // Destroyed with a read in flight.
  auto other = NewPipe();
  ASSERT_TRUE(other);
  EXPECT_EQ(Text(WaitReady({.Output = other->Read.get()}, Steady::now() + 20ms)), "none");
}

TEST(WaitReadyTest, AChildReadsItsInputAndWritesItsOutputThroughPipesAndItsEndIsSeen) {
  auto toChild = NewPipe(), fromChild = NewPipe();
  ASSERT_TRUE(toChild && fromChild);
  auto child = StartChild({"echo"}, toChild->Read->Fd(), fromChild->Write->Fd());
  ASSERT_TRUE(child);
  ASSERT_TRUE(toChild->Read->Close());
  ASSERT_TRUE(fromChild->Write->Close());
  PipeEnd& out = *fromChild->Read;
  for (const std::string line : {"ping\n", "pong\n"}) {
    ASSERT_TRUE(toChild->Write->WriteAll(line));
    std::string got;
    while (got.size() < line.size()) {
      ASSERT_EQ(Text(WaitReady({.Output = &out, .Child = child.get()}, Steady::now() + 10s)), "output");
      got += ReadText(out, 64);
    }
    EXPECT_EQ(got, line);
  }
  // The end of its input ends it: its output reaches end of file, and its end is seen.
  ASSERT_TRUE(toChild->Write->Close());
  bool outputEnded = false, childEnded = false;
  while (!outputEnded || !childEnded) {
    auto ready =
        WaitReady({.Output = outputEnded ? nullptr : &out, .Child = child.get()}, Steady::now() + 10s);
    ASSERT_TRUE(ready && ready->Any()) << Text(ready);
    if (ready->Output) {
      EXPECT_EQ(ReadText(out, 64), "");
      outputEnded = true;
    }
    childEnded = ready->Child;
  }
  EXPECT_EQ(child->Wait()->String(), "exit status 0");
}

#if defined(_WIN32)
// Only the read end of a pipe NewPipe made is overlapped, so only it can be waited on with other things.
TEST(WaitReadyTest, OnWindowsAnEndThatIsNotANewPipesReadEndIsRefusedAtOnce) {
  auto pipe = NewPipe();
  ASSERT_TRUE(pipe);
  const auto start = Steady::now();
  auto got = WaitReady({.Output = pipe->Write.get()}, start + 10s);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().sysErrno(), EINVAL);
  EXPECT_LT(Steady::now() - start, 5s);
  ASSERT_TRUE(pipe->Write->WriteAll("still usable"));
}
#endif

TEST(WaitReadyTest, AWakeupRaisedByAnotherTaskEndsTheWaitAndStaysRaisedUntilTaken) {
  auto wake = Wakeup::New();
  ASSERT_TRUE(wake);
  Wakeup& w = **wake;
  EXPECT_FALSE(w.Take());
  std::thread raiser([&] { w.Raise(); });
  const auto start = Steady::now();
  EXPECT_EQ(Text(WaitReady({.Wake = &w}, Steady::time_point::max())), "woken");
  EXPECT_LT(Steady::now() - start, 5s);
  raiser.join();
  w.Raise();  // twice before one Take: one wake-up
  EXPECT_EQ(Text(WaitReady({.Wake = &w}, Steady::now() + 10s)), "woken") << "not taken by the wait";
  EXPECT_TRUE(w.Take());
  EXPECT_FALSE(w.Take());
  EXPECT_EQ(Text(WaitReady({.Wake = &w}, Steady::now() + 20ms)), "none");
}

TEST(WaitReadyTest, TheEndOfAChildIsSeenWithoutReapingIt) {
  auto running = StartChild({"sleep"});
  ASSERT_TRUE(running);
  EXPECT_EQ(Text(WaitReady({.Child = running.get()}, Steady::now() + 30ms)), "none");
  std::thread killer([&] { ASSERT_TRUE(running->Kill()); });
  const auto start = Steady::now();
  EXPECT_EQ(Text(WaitReady({.Child = running.get()}, start + 10s)), "child");
  EXPECT_LT(Steady::now() - start, 5s);
  killer.join();
  // Not reaped by the wait: the one Wait still gets how it ended; once reaped it stays ready.
  auto state = running->Wait();
  ASSERT_TRUE(state);
  EXPECT_EQ(state->String(), "signal: killed");
  EXPECT_EQ(Text(WaitReady({.Child = running.get()}, Steady::now() + 10s)), "child");

  auto exits = StartChild({"exit", "3"});
  ASSERT_TRUE(exits);
  EXPECT_EQ(Text(WaitReady({.Child = exits.get()}, Steady::now() + 10s)), "child");
  EXPECT_EQ(exits->Wait()->String(), "exit status 3");
}

}  // namespace
}  // namespace corvantis::platform
