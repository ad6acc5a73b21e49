/*
 * Receive pulls lines through a LineReader and decodes only those that open with messagePrefix.
 * Send and Print build the whole line first and hand it to writeLine, which writes it under
 * outMutex_ so that lines from different tasks do not interleave.
 */
#include "common/ipc/module_side.h"

#include <string>

#include "common/platform/descriptors.h"
#include "common/sync/mutex.h"

namespace corvantis::ipc {

AgentLink::AgentLink()
    : AgentLink(std::make_shared<platform::PipeEnd>(platform::kStdinFd),
                std::make_shared<platform::PipeEnd>(platform::kStdoutFd)) {}

AgentLink::AgentLink(std::shared_ptr<platform::PipeEnd> in, std::shared_ptr<platform::PipeEnd> out)
    : in_(std::move(in)), out_(std::move(out)) {}

std::expected<std::optional<ProtocolMessage>, Error> AgentLink::Receive() {
  for (;;) {
    auto line = in_.ReadLine();
    // Every read failure, EOF included, ends the loop as an empty result rather than as an error.
    if (!line) return std::optional<ProtocolMessage>();  // end of input, or input gone: stop either way
    const std::string_view text = *line;
    if (!text.starts_with(messagePrefix)) continue;
    ProtocolMessage message;
    // Only the prefix is cut here; Unmarshal drops the trailing line feed itself.
    if (auto st = message.Unmarshal(text.substr(messagePrefix.size())); !st) return Fail(st.error());
    return std::optional<ProtocolMessage>(std::move(message));
  }
}

Status AgentLink::Send(const ProtocolMessage& message) {
  std::string line;
  if (auto st = message.AppendLine(line); !st) return st;
  return writeLine(line);
}

Status AgentLink::Print(std::string_view text) {
  std::string line(text);
  if (!line.ends_with('\n')) line += '\n';
  return writeLine(line);
}

Status AgentLink::writeLine(std::string_view line) {
  sync::MutexLock lock(outMutex_);
  return out_->WriteAll(line);
}

}  // namespace corvantis::ipc
