// Helpers shared by the pipe protocol tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "common/ipc/message.h"
#include "common/ipc/pipes.h"
#include "common/platform/signals.h"
#include "common/sync/select.h"
#include "common/text/base64.h"

namespace corvantis::ipc::testing {

// Every test of writes to dead readers runs as the agent does: SIGPIPE ignored, so the test process
// living on through the test is part of what is checked.
class PipeTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::IgnoreBrokenPipe(); }
};

// The agent's policies with millisecond delays.
inline PipesOptions FastOptions() {
  PipesOptions o;
  o.ReaderRetry.BaseDelay = std::chrono::milliseconds(1);
  o.ReaderRetry.MaxDelay = std::chrono::milliseconds(5);
  o.SenderRetry.BaseDelay = std::chrono::milliseconds(1);
  o.SenderRetry.MaxDelay = std::chrono::milliseconds(5);
  return o;
}

// What the next receive from a reader queue brought.
struct Received {
  enum What { kMessage, kEnded, kTimedOut } what;
  ProtocolMessage message;
};

inline Received Next(sync::Chan<ProtocolMessage>& channel,
                     std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  std::optional<ProtocolMessage> item;
  sync::Select sel;
  sel.Recv(channel, item);
  sel.Timeout(limit);
  if (sel.Wait() == sync::Select::kTimedOut) return {Received::kTimedOut, {}};
  if (!item) return {Received::kEnded, {}};
  return {Received::kMessage, std::move(*item)};
}

inline ProtocolMessage WithSettings(nlohmann::ordered_json settings) {
  ProtocolMessage m;
  m.Settings = std::move(settings);
  return m;
}

// Standard base64 with padding, as the protocol writes it: for lines a test builds by hand.
inline std::string Base64(std::string_view text) { return text::EncodeBase64(text); }

inline std::string LineOf(const ProtocolMessage& m) {
  std::string line;
  EXPECT_TRUE(m.AppendLine(line));
  return line;
}

}  // namespace corvantis::ipc::testing
