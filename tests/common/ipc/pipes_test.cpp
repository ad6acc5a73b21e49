/*
 * Tests Pipes, the line protocol between the agent and a module process, over real OS pipes. Each
 * test wires two pipes, either through Wire or by hand. The test then plays the module: it writes
 * prefixed message lines or free text into one pipe, or reads what the agent sends from the other.
 * It checks the messages on the Channel, the bytes in the pipe, the copies made on stdout and the
 * log lines. Most tests finish with EndOutput, so the reading side has reported the end before the
 * test returns. PipesTestPeer exposes the pipe ends that Pipes holds, so a test can check whether
 * reading closed its handle.
 */
#include "common/ipc/pipes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <expected>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/descriptors.h"
#include "common/platform/files.h"
#include "common/platform/wait.h"
#include "common/sync/signal.h"
#include "pipes_test_peer.h"
#include "support/capture_fd.h"
#include "support/log_capture.h"
#include "support/threads.h"
#include "test_support.h"

namespace corvantis::ipc {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;
using testing::Base64;
using testing::FastOptions;
using testing::LineOf;
using testing::Next;
using testing::Received;
using testing::WithSettings;
using testsupport::CaptureFd;
using testsupport::LogCapture;

using PipesTest = testing::PipeTest;

// Pipes whose module -> agent direction is `fromModule` and whose agent -> module direction is a pipe
// the test reads through `toModuleRead`.
struct Wired {
  // The module writes into this pipe's Write end, and Pipes reads from its Read end.
  platform::Pipe fromModule;
  // Pipes writes into this pipe's Write end, and the test, acting as the module, reads from its
  // Read end.
  platform::Pipe toModule;
  // Null until Wire has built both pipes.
  std::shared_ptr<Pipes> pipes;
};

// closeWrite goes straight to NewPipes. The test at CloseEndsTheModuleInputOnlyWhenAsked shows
// that, when it is true, Close also closes toModule.Write, and the module then reads end-of-file.
Wired Wire(bool closeWrite = true, PipesOptions options = FastOptions()) {
  Wired w{*platform::NewPipe(), *platform::NewPipe(), nullptr};
  // Pipes gets only the agent's two ends. fromModule.Write and toModule.Read stay with the test.
  w.pipes =
      Pipes::NewPipes("test-module", w.fromModule.Read, w.toModule.Write, closeWrite, std::move(options));
  return w;
}

// Ends the module -> agent direction and waits for the reader to finish with it.
void EndOutput(Wired& w) {
  (void)w.fromModule.Write->Close();
  // The first thing received must be the end. Any message still unread on the Channel at this
  // point fails the expectation.
  EXPECT_EQ(Next(*w.pipes->Channel()).what, Received::kEnded);
}

TEST_F(PipesTest, ReaderTurnsLinesIntoMessagesAndCopiesFreeText) {
  LogCapture logs;
  CaptureFd out(platform::kStdoutFd);
  Wired w = Wire();
  // 10 << 20 is 10,485,760 bytes, far more than a pipe buffer holds, so the writer runs on its own
  // thread while the reader drains the pipe.
  const std::string big(10 << 20, 'b');
  std::jthread writer([&] {
    auto& end = *w.fromModule.Write;
    ProtocolMessage heartbeat;
    heartbeat.Heartbeat = true;
    std::string crlf = LineOf(heartbeat);
    // LineOf ends with '\n', so inserting at size() - 1 places '\r' just before it. The line then
    // ends in CR LF and must still parse, as the first message.
    crlf.insert(crlf.size() - 1, "\r");
    ASSERT_TRUE(end.WriteAll("hello from the module\n"));
    ASSERT_TRUE(end.WriteAll(std::string(messagePrefix) + "\n"));  // garbled: no JSON at all
    ASSERT_TRUE(end.WriteAll(crlf));
    ASSERT_TRUE(
        end.WriteAll(std::string(messagePrefix) + "eyJoZWFydGJlYXQiOnRydWUsInNldHRpbmdzIjp7ImsiOjF9fQ==\n"));
    ASSERT_TRUE(end.WriteAll(LineOf(WithSettings({{"blob", big}}))));
    ASSERT_TRUE(end.WriteAll("bye\n"));
    // This line has no newline and is followed by Close, so the reader meets end-of-file in the
    // middle of it. The assertion with the kEnded message shows it yields nothing.
    ASSERT_TRUE(end.WriteAll(std::string(messagePrefix) + "partial line without an end"));
    ASSERT_TRUE(end.Close());
  });

  // Messages arrive in write order. The free text and the garbled line take no place on the
  // Channel.
  Received first = Next(*w.pipes->Channel());
  ASSERT_EQ(first.what, Received::kMessage);
  EXPECT_TRUE(first.message.Heartbeat) << "the CR LF line";
  Received second = Next(*w.pipes->Channel());
  ASSERT_EQ(second.what, Received::kMessage);
  EXPECT_TRUE(second.message.Heartbeat) << "the lower-case keys";
  EXPECT_EQ(second.message.Settings.dump(), R"({"k":1})");
  Received third = Next(*w.pipes->Channel());
  ASSERT_EQ(third.what, Received::kMessage);
  EXPECT_EQ(third.message.Settings["blob"].get_ref<const std::string&>(), big);
  EXPECT_EQ(Next(*w.pipes->Channel()).what, Received::kEnded) << "free text and the partial line add nothing";

  // Only the free-text lines are copied to stdout, in order and with their newlines.
  EXPECT_EQ(out.Text(), "hello from the module\nbye\n");
  EXPECT_TRUE(logs.Has("WARNING", "Garbled message in protocol test-module [10]"));
  EXPECT_TRUE(logs.Contains("ERROR", "Recovered error inside test-module "));
  EXPECT_TRUE(logs.Has("DEBUG", "Reader got EOF test-module EOF"));
  // Once it has hit end-of-file, the reading task has closed the Read end it held.
  EXPECT_EQ(PipesTestPeer::Read(*w.pipes)->Fd(), -1) << "the reading task closes its handle";
}

TEST_F(PipesTest, HeartbeatLeavesAsTheGoldenLine) {
  LogCapture logs;
  Wired w = Wire();
  ProtocolMessage heartbeat;
  heartbeat.Heartbeat = true;
  ASSERT_TRUE(w.pipes->Send(heartbeat));
  // Close comes after Send. With closeWrite set, the read loop below then ends on end-of-file
  // instead of blocking.
  ASSERT_TRUE(w.pipes->Close());
  std::string bytes;
  char buf[256];
  for (;;) {
    auto n = w.toModule.Read->Read(buf, sizeof buf);
    ASSERT_TRUE(n);
    // A read of 0 bytes means end-of-file, because Close has shut the write end.
    if (*n == 0) break;
    bytes.append(buf, *n);
  }
  // The exact bytes on the wire: the prefix, the encoded message and a newline. Any change to how
  // a message is encoded breaks this line.
  EXPECT_EQ(bytes,
            "[[_IPC_]] | "
            "eyJSZWdpc3RyYXRpb24iOm51bGwsIkNvbmZpZyI6bnVsbCwiU2V0dGluZ3MiOm51bGwsIkhlYXJ0YmVhdCI6dHJ1ZX0=\n");
  EndOutput(w);
}

TEST_F(PipesTest, ConcurrentSendsArriveAsWholeLines) {
  LogCapture logs(4);
  Wired w = Wire();
  // Each sender sends a 64 << 10 = 65,536-byte pad, larger than a pipe buffer. Only Send's
  // serialisation can keep 200 such lines from interleaving.
  constexpr int kSenders = 200;
  std::set<int> seen;
  int lines = 0;
  int bad = 0;
  // The reader starts before any sender, so a full pipe cannot leave a sender blocked forever.
  std::jthread reader([&] {
    LineReader in(w.toModule.Read);
    for (;;) {
      auto line = in.ReadLine();
      if (!line) return;
      ++lines;
      // Keep reading whatever comes, so that no sender stays blocked on a full pipe.
      ProtocolMessage m;
      // A line is counted as bad if it lacks the prefix, fails to parse, or has a pad of the wrong
      // size. Interleaved writes would trip at least one of these checks.
      if (!line->starts_with(messagePrefix) ||
          !m.Unmarshal(std::string_view(*line).substr(messagePrefix.size())) ||
          m.Settings.value("pad", "").size() != (64u << 10)) {
        ++bad;
        continue;
      }
      // 200 lines, no bad ones and 200 distinct ids mean each sender's message arrived exactly
      // once.
      seen.insert(m.Settings["id"].get<int>());
    }
  });
  // Every sender waits on go, so all 200 Sends start together, as closely as the threads allow.
  sync::Signal go;
  {
    std::vector<std::jthread> senders;
    for (int i = 0; i < kSenders; ++i) {
      senders.emplace_back([&, i] {
        go.Wait();
        EXPECT_TRUE(w.pipes->Send(WithSettings({{"id", i}, {"pad", std::string(64 << 10, 'a' + i % 26)}})));
      });
    }
    // The senders' vector leaves scope after Raise, and the jthreads join there. Every Send has
    // therefore returned before Close.
    go.Raise();
  }
  // Closing the write end makes ReadLine return empty, which ends the reader's loop so the join
  // can finish.
  ASSERT_TRUE(w.pipes->Close());
  reader.join();
  EXPECT_EQ(lines, kSenders);
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(seen.size(), static_cast<size_t>(kSenders));
  EndOutput(w);
}

TEST_F(PipesTest, BrokenOrClosedPipeIsLoggedAndIgnored) {
  struct Case {
    const char* name;
    void (*breakIt)(Wired&);
  };
  // Two ways to break the agent -> module direction before sending. In both, Send must report
  // success.
  const Case cases[] = {
      {"reader gone", [](Wired& w) { ASSERT_TRUE(w.toModule.Read->Close()); }},
      {"write end closed", [](Wired& w) { ASSERT_TRUE(w.pipes->Close()); }},
  };
  for (const Case& c : cases) {
    LogCapture logs;
    Wired w = Wire();
    c.breakIt(w);
    ProtocolMessage heartbeat;
    heartbeat.Heartbeat = true;
    EXPECT_TRUE(w.pipes->Send(heartbeat)) << c.name;
    EXPECT_TRUE(w.pipes->Send(WithSettings({{"big", std::string(1 << 20, 'x')}}))) << c.name;
    // One TRACE per failed Send: one for the heartbeat and one for the 1 MiB message, so two in
    // all.
    EXPECT_EQ(logs.Count("TRACE", "Broken pipe. module has died. Ignoring failure."), 2) << c.name;
    // A broken or closed pipe produces no ERROR log, unlike the full device in
    // OtherWriteFailureIsReturned.
    EXPECT_TRUE(logs.Messages("ERROR").empty()) << c.name;
    EndOutput(w);
  }
}

TEST_F(PipesTest, CloseEndsTheModuleInputOnlyWhenAsked) {
  LogCapture logs;
  {
    Wired w = Wire(/*closeWrite=*/true);
    ASSERT_TRUE(w.pipes->Close());
    char c;
    auto n = w.toModule.Read->Read(&c, 1);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 0u) << "the module reads end-of-file";
    // With closeWrite set, Close has already closed the write end, so a second Close fails.
    auto again = w.pipes->Close();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().text(), "close: file already closed");
    EndOutput(w);
  }
  {
    Wired w = Wire(/*closeWrite=*/false);
    ASSERT_TRUE(w.pipes->Close());
    ProtocolMessage heartbeat;
    heartbeat.Heartbeat = true;
    // With closeWrite false, Close left the write end open, so Send still delivers a whole line.
    ASSERT_TRUE(w.pipes->Send(heartbeat));
    LineReader in(w.toModule.Read);
    auto line = in.ReadLine();
    ASSERT_TRUE(line);
    EXPECT_EQ(*line, LineOf(heartbeat)) << "the write end is still open";
    // No broken-pipe TRACE was logged, because the write succeeded.
    EXPECT_TRUE(logs.Messages("TRACE").empty());
    EndOutput(w);
  }
}

// A write end on a full device fails with an error that is not a broken pipe. Windows has no such device.
std::shared_ptr<platform::PipeEnd> FullDevice() {
  // Writes to /dev/full fail with ENOSPC, which unlike EPIPE is not treated as a module that has
  // died.
  auto fd = platform::OpenAppend("/dev/full", 0600);
  EXPECT_TRUE(fd);
  return std::make_shared<platform::PipeEnd>(*fd);
}
constexpr const char* kNoFullDevice = "Windows: no device whose writes always fail for want of space";

TEST_F(PipesTest, OtherWriteFailureIsReturned) {
#if defined(_WIN32)
  GTEST_SKIP() << kNoFullDevice;
#endif
  LogCapture logs;
  platform::Pipe output = *platform::NewPipe();
  auto pipes = Pipes::NewPipes("full-module", output.Read, FullDevice(), true, FastOptions());
  ProtocolMessage heartbeat;
  heartbeat.Heartbeat = true;
  // Send returns the write error itself and logs it at ERROR, together with the message's String
  // form.
  auto st = pipes->Send(heartbeat);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "write: no space left on device");
  EXPECT_TRUE(logs.Has(
      "ERROR", "Failed to write to module " + heartbeat.String() + " write: no space left on device"));
  (void)output.Write->Close();
  EXPECT_EQ(Next(*pipes->Channel()).what, Received::kEnded);
}

TEST_F(PipesTest, SendAsyncTriesOnceMoreThenGivesUp) {
#if defined(_WIN32)
  GTEST_SKIP() << kNoFullDevice;
#endif
  LogCapture logs;
  platform::Pipe output = *platform::NewPipe();
  auto pipes = Pipes::NewPipes("full-module", output.Read, FullDevice(), true, FastOptions());
  ProtocolMessage heartbeat;
  heartbeat.Heartbeat = true;
  pipes->SendAsync(heartbeat);
  // The sender's name is the module name plus "-async-sender". WaitFor blocks until the give-up
  // trace appears. By then both attempts have logged.
  ASSERT_TRUE(logs.WaitFor("TRACE", "Giving up on retrying full-module-async-sender after 2 attempts"));
  // Each of the 2 attempts logs one write failure and one recovered error, so each count is 2.
  EXPECT_EQ(logs.Count("ERROR",
                       "Failed to write to module " + heartbeat.String() + " write: no space left on device"),
            2);
  EXPECT_EQ(
      logs.Count("ERROR", "Recovered error inside full-module-async-sender write: no space left on device"),
      2);
  (void)output.Write->Close();
  EXPECT_EQ(Next(*pipes->Channel()).what, Received::kEnded);
}

TEST_F(PipesTest, SendAsyncDelivers) {
  LogCapture logs;
  Wired w = Wire();
  w.pipes->SendAsync(WithSettings({{"n", 1}}));
  LineReader in(w.toModule.Read);
  auto line = in.ReadLine();
  ASSERT_TRUE(line);
  // An asynchronous send puts the same bytes on the wire as a direct Send.
  EXPECT_EQ(*line, LineOf(WithSettings({{"n", 1}})));
  EndOutput(w);
}

// Whether a read end has something to read now.
bool ReadableNow(platform::PipeEnd& end) {
  // A deadline of now makes this a poll that returns without waiting.
  auto ready = platform::WaitReady({.Output = &end}, std::chrono::steady_clock::now());
  return ready && ready->Output;
}

// Under Wine 8 the write end of a pipe says it has no room at all (its write quota is always 0).
constexpr const char* kNoRoomKnown = "Wine: a pipe's write end does not tell the room left in its buffer";

TEST_F(PipesTest, ASmallMessageToAPipeWithRoomIsWrittenBeforeSendAsyncReturns) {
#if defined(_WIN32)
  GTEST_SKIP() << kNoRoomKnown;
#endif
  LogCapture logs;
  Wired w = Wire();
  ProtocolMessage heartbeat;
  heartbeat.Heartbeat = true;
  w.pipes->SendAsync(heartbeat);
  // No writer task was needed: the line is already in the pipe.
  EXPECT_TRUE(ReadableNow(*w.toModule.Read));
  EXPECT_EQ(w.pipes->PendingSends(), 0u);
  LineReader in(w.toModule.Read);
  auto line = in.ReadLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, LineOf(heartbeat));
  EndOutput(w);
}

TEST_F(PipesTest, PipeEndTryWriteAtOnceWritesOnlyWhatCannotWait) {
  struct Case {
    std::string name;
    size_t size;
    bool fillFirst;                 // the pipe is full before the write
    bool readerGone;                // the read end is closed
    bool closedFirst;               // the write end is closed
    // want holds true if the data is written, false if nothing is written, or the errno expected.
    std::expected<bool, int> want;  // written or not, or the error number
  } cases[] = {
      {"small, room", 100, false, false, false, true},
      {"the atomic size exactly", platform::kAtomicPipeWrite, false, false, false, true},
      {"longer than the atomic size", platform::kAtomicPipeWrite + 1, false, false, false, false},
      {"pipe full", 100, true, false, false, false},
      {"reader gone", 100, false, true, false, std::unexpected(EPIPE)},
      {"closed", 100, false, false, true, std::unexpected(EBADF)},
  };
  // Set when a case is skipped on Windows, so that the test ends as skipped rather than passed.
  bool leftOut = false;  // the cases that need the room known, where the system does not say it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
#if defined(_WIN32)
    // Windows skips only the cases that expect a write, because they need the free room in the
    // buffer to be known.
    if (c.want && *c.want) {
      leftOut = true;
      continue;
    }
#endif
    platform::Pipe pipe = *platform::NewPipe();
    size_t filled = 0;
    if (c.fillFirst) {
      // Until a small write would have to wait; a pipe holds far less than the bound.
      const std::string chunk(100, 'f');
      // Writes 100-byte chunks until TryWriteAtOnce declines or fails. The 64 MiB bound stops the
      // loop if the pipe never reports itself full.
      for (std::expected<bool, Error> wrote; (wrote = pipe.Write->TryWriteAtOnce(chunk)) && *wrote;) {
        filled += chunk.size();
        ASSERT_LT(filled, 64u << 20) << "the pipe never filled";
      }
    }
    if (c.readerGone) {
      ASSERT_TRUE(pipe.Read->Close());
    }
    if (c.closedFirst) {
      ASSERT_TRUE(pipe.Write->Close());
    }
    const std::string data(c.size, 'd');
    auto got = pipe.Write->TryWriteAtOnce(data);  // returns at once: a wait would hang the test
    // Error cases compare the errno: EPIPE when the reader has gone, EBADF when the write end is
    // already closed.
    if (!c.want) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().sysErrno(), c.want.error());
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, *c.want);
    // Exactly what the case says reached the pipe: all of it or none of it.
    (void)pipe.Write->Close();
    std::string all;
    char buf[65536];
    for (;;) {
      auto n = pipe.Read->Read(buf, sizeof buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      all.append(buf, *n);
    }
    // For example, "small, room" expects 0 + 100 = 100 bytes. "pipe full" expects only the filled
    // bytes, because the extra 100 must not have been written.
    EXPECT_EQ(all.size(), filled + (*c.want ? c.size : 0));
  }
  if (leftOut) GTEST_SKIP() << kNoRoomKnown;
}

TEST_F(PipesTest, AModuleThatDoesNotReadKeepsOneWriterAndABoundedQueue) {
  LogCapture logs(5);
  Wired w = Wire();
  // One message larger than the pipe: the writer blocks in it until the test reads.
  w.pipes->SendAsync(WithSettings({{"pad", std::string(256 << 10, 'p')}}));
  while (w.pipes->PendingSends() != 0) std::this_thread::yield();  // the writer has taken it
  std::vector<std::string> sent;  // what each queued message stands for, in order: "c7", "r8", "h"
  for (int i = 0; i < 300; ++i) {
    ProtocolMessage m;
    // i cycles through heartbeat, config and registration. For example, i = 7 gives 7 % 3 = 1, a
    // config named "c7", and i = 8 gives the registration "r8".
    if (i % 3 == 0) {
      m.Heartbeat = true;
      sent.push_back("h");
    } else if (i % 3 == 1) {
      m.Config = conf::Config();
      m.Config->Kubernetes = "c" + std::to_string(i);
      sent.push_back(m.Config->Kubernetes);
    } else {
      m.Registration = RegistrationData{};
      m.Registration->Agent = "r" + std::to_string(i);
      sent.push_back(m.Registration->Agent);
    }
    w.pipes->SendAsync(std::move(m));
    // However many sends pile up, the queue never grows past kSendQueueCapacity.
    EXPECT_LE(w.pipes->PendingSends(), kSendQueueCapacity);
  }
  // The thread is matched by "test-module-asy", a 15-character prefix of its name. The check shows
  // exactly one writer thread, not one per send.
  EXPECT_EQ(testsupport::CountThreadsNamed("test-module-asy"), 1);
  EXPECT_TRUE(logs.Contains("DEBUG", "heartbeat for module that is not reading test-module"));
  EXPECT_TRUE(logs.Contains("DEBUG", "Replacing pending update for module that is not reading test-module"));

  // Now the module reads: the big message, then what was kept, in the order it was sent, ending with
  // the newest configuration and the newest registration.
  LineReader in(w.toModule.Read);
  std::vector<std::string> got;
  // One line for the big message, then kSendQueueCapacity kept messages. This assumes the queue
  // was full when reading began.
  for (size_t i = 0; i < 1 + kSendQueueCapacity; ++i) {
    auto line = in.ReadLine();
    ASSERT_TRUE(line);
    ProtocolMessage m;
    ASSERT_TRUE(m.Unmarshal(std::string_view(*line).substr(messagePrefix.size())));
    if (i == 0) continue;
    got.push_back(m.Heartbeat ? "h" : m.Config ? m.Config->Kubernetes : m.Registration->Agent);
  }
  // The kept configs and registrations must appear in their send order. Heartbeats are left out
  // because all of them share the label "h".
  std::vector<size_t> positions;
  for (const auto& g : got) {
    if (g == "h") continue;
    positions.push_back(std::find(sent.begin(), sent.end(), g) - sent.begin());
  }
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));
  // 298 % 3 == 1 makes c298 the last config sent, and 299 % 3 == 2 makes r299 the last
  // registration. Both must survive the replacement.
  EXPECT_NE(std::find(got.begin(), got.end(), "c298"), got.end());
  EXPECT_NE(std::find(got.begin(), got.end(), "r299"), got.end());
  // The writer thread exits once the queue is drained.
  EXPECT_TRUE(testsupport::WaitThreadsNamed("test-module-asy", 0));
  EXPECT_EQ(w.pipes->PendingSends(), 0u);
  EndOutput(w);
}

TEST_F(PipesTest, AnOverlongLineIsDroppedAndReadingGoesOn) {
  LogCapture logs;
  Wired w = Wire();
  std::jthread writer([&] {
    std::string line(messagePrefix);
    // The prefix plus kMaxModuleLine bytes plus the newline goes past the limit. The logged size
    // is messagePrefix.size() + kMaxModuleLine + 1.
    line.append(kMaxModuleLine, 'A');
    line += '\n';
    ASSERT_TRUE(w.fromModule.Write->WriteAll(line));
    ASSERT_TRUE(w.fromModule.Write->WriteAll(LineOf(WithSettings({{"after", true}}))));
  });
  // The first message received is the one written after the overlong line, so the dropped line
  // yields nothing and reading goes on.
  auto next = Next(*w.pipes->Channel());
  ASSERT_EQ(next.what, Received::kMessage);
  EXPECT_EQ(next.message.Settings, ordered_json({{"after", true}}));
  EXPECT_TRUE(logs.Has("WARNING",
                       fmt::format("Dropping overlong line from module test-module line too long: {} bytes",
                                   messagePrefix.size() + kMaxModuleLine + 1)));
  writer.join();
  EndOutput(w);
}

// The supervisor's way: no reading task; the owner waits on the output itself and reads what is ready.
// The same lines as the reading task gets, with lines split across reads and an overlong one among them.
TEST_F(PipesTest, AnOwnerThatWaitsOnTheOutputReadsTheSameMessagesWithoutATask) {
  LogCapture logs;
  CaptureFd out(platform::kStdoutFd);
  platform::Pipe fromModule = *platform::NewPipe(), toModule = *platform::NewPipe();
  // readTask false starts no reading thread. The owner must wait on Output() and call ReadReady
  // itself.
  auto pipes = Pipes::NewPipes("owned-module", fromModule.Read, toModule.Write, true, FastOptions(),
                               /*readTask=*/false);
  EXPECT_EQ(testsupport::CountThreadsNamed("owned-module"), 0);
  // Three buffers plus 7 bytes, so the message cannot fit in one read buffer.
  const std::string big(3 * LineReader::kBufferSize + 7, 'b');
  std::jthread writer([&] {
    auto& end = *fromModule.Write;
    ProtocolMessage heartbeat;
    heartbeat.Heartbeat = true;
    ASSERT_TRUE(end.WriteAll("hello from the module\n"));
    ASSERT_TRUE(end.WriteAll(std::string(messagePrefix) + "\n"));  // garbled: no JSON at all
    // One message in three writes: the reader holds the start between its reads.
    const std::string line = LineOf(WithSettings({{"blob", big}}));
    // Steps of size / 3 + 1, so the line goes out as three writes, the last one shorter.
    for (size_t at = 0; at < line.size(); at += line.size() / 3 + 1) {
      ASSERT_TRUE(end.WriteAll(line.substr(at, line.size() / 3 + 1)));
    }
    std::string overlong(messagePrefix);
    overlong.append(kMaxModuleLine, 'A');
    ASSERT_TRUE(end.WriteAll(overlong + "\n"));
    // One write carries a whole message, free text and an unfinished line, so a single ReadReady
    // must handle all three.
    ASSERT_TRUE(end.WriteAll(LineOf(heartbeat) + "bye\n" + std::string(messagePrefix) + "partial"));
    ASSERT_TRUE(end.Close());
  });

  std::vector<ProtocolMessage> got;
  int reads = 0;
  // Each turn waits up to 30 s for the output to become readable, then handles what is there.
  // ReadReady returns false once the end is reached.
  for (bool open = true; open; ++reads) {
    auto ready = platform::WaitReady({.Output = &pipes->Output()}, std::chrono::steady_clock::now() + 30s);
    ASSERT_TRUE(ready && ready->Output) << "the module's lines did not arrive";
    open = pipes->OutputReader().ReadReady([&](ProtocolMessage&& m) { got.push_back(std::move(m)); });
  }
  writer.join();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Settings["blob"].get_ref<const std::string&>(), big);
  EXPECT_TRUE(got[1].Heartbeat);
  // More than three reads shows that ReadReady returns after what was ready, rather than reading
  // to the end.
  EXPECT_GT(reads, 3) << "one read at a time";
  EXPECT_EQ(out.Text(), "hello from the module\nbye\n");
  EXPECT_TRUE(logs.Has("WARNING", "Garbled message in protocol owned-module [10]"));
  EXPECT_TRUE(logs.Has("WARNING",
                       fmt::format("Dropping overlong line from module owned-module line too long: {} bytes",
                                   messagePrefix.size() + kMaxModuleLine + 1)));
  EXPECT_TRUE(logs.Has("DEBUG", "Reader got EOF owned-module EOF"));
  EXPECT_EQ(PipesTestPeer::Read(*pipes)->Fd(), -1) << "the owner's last read closes the handle";
  // Messages went only to the callback, never to the Channel.
  EXPECT_EQ(pipes->Channel()->TryRecv(), std::nullopt) << "nothing goes through the queue";
}

// Configuration text that is not UTF-8 still reaches the module, as U+FFFD.
TEST_F(PipesTest, TextThatIsNotUtf8IsSentAsReplacementCharacters) {
  LogCapture logs;
  Wired w = Wire();
  ProtocolMessage m;
  m.Config = conf::Config();
  m.Config->Kubernetes = "clu\xe9ster";
  ASSERT_TRUE(w.pipes->Send(m));
  LineReader in(w.toModule.Read);
  auto line = in.ReadLine();
  ASSERT_TRUE(line);
  ProtocolMessage back;
  ASSERT_TRUE(back.Unmarshal(line->substr(messagePrefix.size())));
  // The one invalid byte becomes one U+FFFD, and the bytes around it are unchanged.
  EXPECT_EQ(back.Config->Kubernetes, "clu\xEF\xBF\xBDster");
  EXPECT_TRUE(logs.Messages("ERROR").empty());
  EndOutput(w);
}

// A module line nested deeper than any reader accepts is garbled, and the reader survives to say so.
TEST_F(PipesTest, DeeplyNestedLineIsGarbled) {
  LogCapture logs;
  Wired w = Wire();
  // 70,000 opening brackets and as many closing ones make a document that is still balanced but
  // too deep to parse.
  const std::string deep = R"({"Settings":)" + std::string(70000, '[') + std::string(70000, ']') + "}";
  std::jthread writer([&] {
    // Longer than a pipe's buffer: written while the reader reads.
    ASSERT_TRUE(w.fromModule.Write->WriteAll(std::string(messagePrefix) + Base64(deep) + "\n"));
    ASSERT_TRUE(w.fromModule.Write->WriteAll(LineOf(WithSettings({{"after", 1}}))));
  });
  Received next = Next(*w.pipes->Channel());
  ASSERT_EQ(next.what, Received::kMessage);
  // A message written after the garbled line still arrives, so the reading task outlived the parse
  // failure.
  EXPECT_EQ(next.message.Settings.dump(), R"({"after":1})") << "the reader goes on after the garbled line";
  writer.join();
  EndOutput(w);
  // Only the start of the warning is matched, up to the bracket.
  EXPECT_TRUE(logs.Contains("WARNING", "Garbled message in protocol test-module ["));
}

}  // namespace
}  // namespace corvantis::ipc
