#include "common/ipc/pipes.h"

#include <fmt/format.h>

#include <chrono>
#include <utility>
#include <vector>

#include "common/log/log.h"
#include "common/platform/io.h"

namespace corvantis::ipc {

using namespace std::chrono_literals;

safefunc::RetryConfig ReaderRetryConfig() {
  safefunc::RetryConfig c = safefunc::DefaultRetryConfig();
  c.MaxTries = -1;
  c.TriesWithoutDelay = 0;
  c.BaseDelay = 100ms;
  c.MaxDelay = 60s;
  c.ResetDelayDuration = 300s;
  c.SplayFraction = 0.25;
  return c;
}

safefunc::RetryConfig AsyncSenderRetryConfig() {
  safefunc::RetryConfig c = safefunc::DefaultRetryConfig();
  c.MaxTries = 2;
  c.TriesWithoutDelay = 0;
  c.BaseDelay = 500ms;
  c.MaxDelay = 10s;
  c.ResetDelayDuration = 300s;
  c.SplayFraction = 0.25;
  return c;
}

// ---- ProtocolReader ----

ProtocolReader::ProtocolReader(std::string module, std::shared_ptr<platform::PipeEnd> handle,
                               safefunc::RetryConfig retry)
    : Module(std::move(module)),
      Channel(std::make_shared<sync::Chan<ProtocolMessage>>(kReaderQueueCapacity)),
      retry_(std::move(retry)),
      lines_(std::move(handle)) {}

std::shared_ptr<ProtocolReader> ProtocolReader::NewProtocolReader(std::string module,
                                                                  std::shared_ptr<platform::PipeEnd> handle,
                                                                  safefunc::RetryConfig retry) {
  return std::shared_ptr<ProtocolReader>(
      new ProtocolReader(std::move(module), std::move(handle), std::move(retry)));
}

void ProtocolReader::ReadAsync() {
  safefunc::GoRetry(Module, retry_, [self = shared_from_this()] { return self->readLines(); });
}

Status ProtocolReader::readLines() {
  for (;;) {
    auto line = lines_.ReadLine();
    if (!line) {
      log::Debug().Println("Reader got EOF", Module, line.error());
      (void)lines_.Handle()->Close();  // only this task closes it; a second close cannot happen
      Channel->Close();
      return {};
    }
    const std::string_view text = *line;
    if (!text.starts_with(messagePrefix)) {
      // Free text from the module: the operator sees it on the agent's own output. Logging never
      // fails its caller, and neither does this copy.
      (void)platform::WriteAll(platform::kStdoutFd, text);
      continue;
    }
    const std::string_view rest = text.substr(messagePrefix.size());
    ProtocolMessage message;
    if (auto st = message.Unmarshal(rest); !st) {
      log::Warn().Println("Garbled message in protocol", Module,
                          std::vector<unsigned>(rest.begin(), rest.end()));
      return st;
    }
    Channel->Send(std::move(message));
  }
}

// ---- Pipes ----

Pipes::Pipes(std::string module, std::shared_ptr<platform::PipeEnd> read,
             std::shared_ptr<platform::PipeEnd> write, bool closeWrite, PipesOptions options)
    : Module(module),
      Read(read),
      Write(std::move(write)),
      Reader(ProtocolReader::NewProtocolReader(std::move(module), std::move(read),
                                               std::move(options.ReaderRetry))),
      closeWrite(closeWrite),
      senderRetry(std::move(options.SenderRetry)) {}

std::shared_ptr<Pipes> Pipes::NewPipes(std::string module, std::shared_ptr<platform::PipeEnd> read,
                                       std::shared_ptr<platform::PipeEnd> write, bool closeWrite,
                                       PipesOptions options) {
  std::shared_ptr<Pipes> pipes(
      new Pipes(std::move(module), std::move(read), std::move(write), closeWrite, std::move(options)));
  pipes->Reader->ReadAsync();
  return pipes;
}

Status Pipes::Send(const ProtocolMessage& message) {
  std::lock_guard<std::mutex> lock(mutex);
  std::string line;
  if (auto st = message.AppendLine(line); !st) {
    log::Error().Println("Cannot JSON encode protocol message", message.String(), st.error());
    return st;
  }
  auto written = Write->WriteAll(line);
  if (!written) {
    if (platform::IsBrokenPipe(written.error())) {
      log::Trace().Println("Broken pipe. module has died. Ignoring failure.");
      return {};
    }
    log::Error().Println("Failed to write to module", message.String(), written.error());
    return written;
  }
  return {};
}

void Pipes::SendAsync(ProtocolMessage message) {
  safefunc::GoRetry(
      fmt::format("{}-async-sender", Module), senderRetry,
      [self = shared_from_this(), message = std::move(message)] { return self->Send(message); });
}

Status Pipes::Close() {
  if (!closeWrite) return {};
  return Write->Close();
}

}  // namespace corvantis::ipc
