// WaitReady with real pipes, real children and wake-ups raised from other threads.
#include "common/platform/wait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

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

std::unique_ptr<Process> StartShell(const std::string& script) {
  auto p = Process::Start({.Path = "/bin/sh", .Args = {"-c", script}});
  EXPECT_TRUE(p) << p.error().text();
  return p ? std::move(*p) : nullptr;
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
  auto running = StartShell("exec sleep 30");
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

  auto exits = StartShell("exit 3");
  ASSERT_TRUE(exits);
  EXPECT_EQ(Text(WaitReady({.Child = exits.get()}, Steady::now() + 10s)), "child");
  EXPECT_EQ(exits->Wait()->String(), "exit status 3");
}

}  // namespace
}  // namespace corvantis::platform
