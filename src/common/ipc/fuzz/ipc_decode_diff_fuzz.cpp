// libFuzzer target: the message decoder's short cut against the plain reading.
//
// The input is a message's JSON text. UnmarshalJson (the short cut for messages of plain members, the
// plain reading otherwise) and UnmarshalJsonWhole (json::Parse on the whole text, then each member)
// start from the same record and must agree: both succeed or both fail with the same error text, and
// they leave the same record behind either way (a member before a faulty one is already set).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/ipc/message.h"

using corvantis::ipc::ProtocolMessage;

namespace {

// A record with every member set, so that what a text leaves alone is seen too.
ProtocolMessage Start() {
  ProtocolMessage m;
  m.Registration = corvantis::ipc::RegistrationData{"tok", "agent-1", "sys", {}};
  m.Config = corvantis::conf::Config{};
  m.Config->Account = "0f8fad5b-d9cb-469f-a165-70867728950e";
  m.Settings = "before";
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  ProtocolMessage fast = Start(), whole = Start();
  const auto a = fast.UnmarshalJson(text);
  const auto b = whole.UnmarshalJsonWhole(text);
  if (a.has_value() != b.has_value()) std::abort();
  if (!a && a.error().text() != b.error().text()) std::abort();
  if (fast.Settings != whole.Settings || fast.Heartbeat != whole.Heartbeat ||
      fast.Registration != whole.Registration) {
    std::abort();
  }
  const auto fastLine = fast.Marshal(), wholeLine = whole.Marshal();
  if (fastLine.has_value() != wholeLine.has_value() || (fastLine && *fastLine != *wholeLine)) std::abort();
  return 0;
}
