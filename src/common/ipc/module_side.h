// The module's end of the pipe protocol, for module programs: messages from the agent arrive on
// standard input, messages and free text for the agent leave on standard output.
//
//   ipc::AgentLink agent;
//   for (;;) {
//     auto next = agent.Receive();
//     if (!next) continue;         // one garbled line; the next call goes on with the following line
//     if (!*next) break;           // end of input: the agent asks the module to stop
//     const ipc::ProtocolMessage& m = **next;
//     ... (void)agent.Send(reply);
//   }
//
// The agent sends the initial message (registration, configuration, settings) first, then heartbeats
// and changes; it restarts a module that sends nothing for a while, so a module answers or sends its
// own messages regularly. Standard error is the agent's and free to use.
//
// Receive is for one task at a time; Send and Print may be called from any task (each line leaves in one
// write under a lock). Writing after the agent has gone fails with EPIPE, unless SIGPIPE is left at
// its default, which ends the module.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "common/errors/error.h"
#include "common/ipc/line_reader.h"
#include "common/ipc/message.h"
#include "common/platform/descriptors.h"
#include "common/sync/mutex.h"

namespace corvantis::ipc {

class AgentLink {
 public:
  // Over this process's standard input and output (which it then owns).
  AgentLink();
  // Over the given ends, for tests and benchmarks.
  AgentLink(std::shared_ptr<platform::PipeEnd> in, std::shared_ptr<platform::PipeEnd> out);

  // The next message from the agent; empty at the end of input (or once the input cannot be read any
  // more: either way the module stops). Lines without the prefix are skipped. A line that cannot be
  // decoded is returned as its error; the next call goes on with the following line.
  std::expected<std::optional<ProtocolMessage>, Error> Receive();

  // Writes one message line.
  Status Send(const ProtocolMessage& message);

  // Writes `text` as free text, adding a line feed when it lacks one; the agent copies it to its own
  // standard output.
  Status Print(std::string_view text);

 private:
  Status writeLine(std::string_view line);

  LineReader in_;  // only the receiving task
  std::shared_ptr<platform::PipeEnd> out_;
  sync::Mutex outMutex_;  // one line, one write
};

}  // namespace corvantis::ipc
