// libFuzzer target: the message decoder.
//
// An input whose first byte is even is decoded as a whole message line (base64 included); otherwise the
// rest is taken as the JSON text and base64-encoded first, so the fuzzer spends its time in the JSON
// decoding. A message that decodes must show itself and, when it encodes, decode again from its own
// line to the same line: the agent and the module read each other's lines.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/ipc/message.h"
#include "common/text/base64.h"

using corvantis::ipc::ProtocolMessage;

namespace {

std::string Base64Line(std::string_view text) { return corvantis::text::EncodeBase64(text) + "\n"; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string line = data[0] % 2 == 0 ? std::string(rest) : Base64Line(rest);

  ProtocolMessage message;
  if (!message.Unmarshal(line)) return 0;
  (void)message.String();
  (void)message.HasInitialData();
  auto encoded = message.Marshal();
  if (!encoded) return 0;
  ProtocolMessage again;
  if (!again.Unmarshal(*encoded)) std::abort();
  auto reencoded = again.Marshal();
  if (!reencoded || *reencoded != *encoded) std::abort();
  std::string withPrefix;
  if (!message.AppendLine(withPrefix) ||
      withPrefix != std::string(corvantis::ipc::messagePrefix) + *encoded) {
    std::abort();
  }
  return 0;
}
