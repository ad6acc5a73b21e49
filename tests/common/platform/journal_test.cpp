#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/platform/service.h"
#include "support/capture_fd.h"
#include "support/datagram.h"
#include "support/temp_dir.h"

namespace corvantis::platform {
namespace {

// The binary form of a field: KEY, line feed, the value's length as 64-bit little-endian, the value.
std::string BinaryField(const std::string& key, const std::string& value) {
  std::string field = key + "\n";
  for (int i = 0; i < 8; ++i) field += static_cast<char>((uint64_t{value.size()} >> (8 * i)) & 0xff);
  return field + value + "\n";
}

TEST(JournalWriter, EachEventIsOneDatagramOfFields) {
  testsupport::TempDir dir;
  testsupport::DatagramSocket journal(dir.File("journal.sock"));
  auto writer = NewJournalWriter(journal.path(), "Corvantisconfig");
  using Write = Status (EventLogWriter::*)(uint32_t, std::string_view);
  const struct {
    Write write;
    uint32_t id;
    std::string message;
    std::string datagram;
  } cases[] = {
      {&EventLogWriter::Info, 0, "Agent started",
       "MESSAGE=Agent started\nPRIORITY=6\nSYSLOG_IDENTIFIER=Corvantisconfig\nEVENT_ID=0\n"},
      {&EventLogWriter::Warning, 7, "disk = full",
       "MESSAGE=disk = full\nPRIORITY=4\nSYSLOG_IDENTIFIER=Corvantisconfig\nEVENT_ID=7\n"},
      {&EventLogWriter::Error, 4294967295u, "",
       "MESSAGE=\nPRIORITY=3\nSYSLOG_IDENTIFIER=Corvantisconfig\nEVENT_ID=4294967295\n"},
      // A line feed in the value: the binary form, which also carries a NUL byte unchanged.
      {&EventLogWriter::Error, 1, std::string("first\nsecond\0third", 18),
       BinaryField("MESSAGE", std::string("first\nsecond\0third", 18)) +
           "PRIORITY=3\nSYSLOG_IDENTIFIER=Corvantisconfig\nEVENT_ID=1\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.datagram);
    ASSERT_TRUE(((*writer).*c.write)(c.id, c.message));
    EXPECT_EQ(journal.Recv(), c.datagram);
  }
}

TEST(JournalWriter, AnEventTooLargeForADatagramTravelsInAPassedFile) {
  testsupport::TempDir dir;
  testsupport::DatagramSocket journal(dir.File("journal.sock"));
  auto writer = NewJournalWriter(journal.path(), "Corvantisconfig");
  // Larger than any socket buffer the system grants.
  const std::string message(10 << 20, 'x');
  ASSERT_TRUE(writer->Info(2, message));
  EXPECT_EQ(journal.RecvPassedFile(),
            "MESSAGE=" + message + "\nPRIORITY=6\nSYSLOG_IDENTIFIER=Corvantisconfig\nEVENT_ID=2\n");
}

// With no journal at the socket's place the event is lost, not the caller's failure: nothing is made
// there, nothing goes to the standard streams instead, and it is not kept for a journal that comes later.
TEST(JournalWriter, NoJournalListeningDropsTheEvent) {
  testsupport::TempDir dir;
  const std::string path = dir.File("journal.sock");
  auto writer = NewJournalWriter(path, "Corvantisconfig");
  std::string out, err;
  {
    testsupport::CaptureFd capturedOut(1), capturedErr(2);
    EXPECT_TRUE(writer->Info(0, "nobody reads this"));
    EXPECT_TRUE(writer->Error(1, "nor this"));
    out = capturedOut.Text();
    err = capturedErr.Text();
  }
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
  EXPECT_FALSE(std::filesystem::exists(path));

  testsupport::DatagramSocket journal(path);
  ASSERT_TRUE(writer->Info(2, "read at last"));
  EXPECT_EQ(journal.Recv(),
            "MESSAGE=read at last\nPRIORITY=6\nSYSLOG_IDENTIFIER=Corvantisconfig\nEVENT_ID=2\n");
}

TEST(JournalWriter, AJournalThatRefusesIsAnError) {
  testsupport::TempDir dir;
  // Something at the socket's place, but nothing bound there to receive.
  const std::string path = dir.File("journal.sock");
  testsupport::WriteFile(path, "");
  auto writer = NewJournalWriter(path, "Corvantisconfig");
  auto wrote = writer->Error(0, "lost");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().text(), "journal: connection refused");
}

}  // namespace
}  // namespace corvantis::platform
