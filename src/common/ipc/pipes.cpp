/*
 * These types carry the agent's side of one module's pipes: ProtocolReader turns the module's
 * lines into messages, and Pipes writes messages to the module. A reader either runs its own
 * retried task that sends each decoded message into Channel, or is driven by an event loop through
 * ReadReady. Both paths pass each line through takeLine, which copies free text to standard
 * output. Send writes one line under mutex. SendAsync first tries a write that does not wait;
 * otherwise it queues the message in pending, which holds at most kSendQueueCapacity messages and
 * is drained by a single writer task.
 */
#include "common/ipc/pipes.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "common/log/log.h"
#include "common/platform/descriptors.h"

namespace corvantis::ipc {

using namespace std::chrono_literals;

safefunc::RetryConfig ReaderRetryConfig() { return safefunc::RetryPolicy(-1, 100ms, 60s); }

safefunc::RetryConfig AsyncSenderRetryConfig() { return safefunc::RetryPolicy(2, 500ms, 10s); }

// ---- ProtocolReader ----

ProtocolReader::ProtocolReader(std::string module, std::shared_ptr<platform::PipeEnd> handle,
                               safefunc::RetryConfig retry)
    : Module(std::move(module)),
      Channel(std::make_shared<sync::Chan<ProtocolMessage>>(kReaderQueueCapacity)),
      retry_(std::move(retry)),
      lines_(std::move(handle), kMaxModuleLine) {}

// The reader is built into a shared_ptr because ReadAsync calls shared_from_this, which needs an
// owning shared_ptr.
std::shared_ptr<ProtocolReader> ProtocolReader::NewProtocolReader(std::string module,
                                                                  std::shared_ptr<platform::PipeEnd> handle,
                                                                  safefunc::RetryConfig retry) {
  return std::shared_ptr<ProtocolReader>(
      new ProtocolReader(std::move(module), std::move(handle), std::move(retry)));
}

void ProtocolReader::ReadAsync() {
  // The task holds its own shared_ptr to the reader, so the reader stays alive while lines are
  // read even after its creator drops it.
  safefunc::GoRetry(Module, retry_, [self = shared_from_this()] { return self->readLines(); });
}

Status ProtocolReader::readLines() {
  for (;;) {
    auto line = lines_.ReadLine();
    // The overlong line has already been read up to its line feed and dropped, so the loop goes on
    // with the next line.
    if (!line && line.error().Is(ErrorKind::kTooLarge)) {
      log::Warn().Println("Dropping overlong line from module", Module, line.error());
      continue;
    }
    if (!line) {
      // Closing Channel tells its receivers that no more messages come. End of input returns
      // success rather than the read error.
      ended(line.error());
      Channel->Close();
      return {};
    }
    ProtocolMessage message;
    auto took = takeLine(*line, message);
    if (!took) return Fail(took.error());
    if (*took) Channel->Send(std::move(message));
  }
}

bool ProtocolReader::ReadReady(const std::function<void(ProtocolMessage&&)>& deliver) {
  // Fill reads once. Called when the pipe is readable, it does not wait. A failure closes the pipe
  // end, and false tells the caller to stop watching it.
  if (auto st = lines_.Fill(); !st) {
    ended(st.error());
    return false;
  }
  // Every whole line now buffered is delivered; an unfinished line stays in the reader for the
  // next call.
  while (auto line = lines_.NextBuffered()) {
    if (!*line) {
      log::Warn().Println("Dropping overlong line from module", Module, line->error());
      continue;
    }
    ProtocolMessage message;
    // A garbled message has been logged; the lines after it are read on.
    if (auto took = takeLine(**line, message); took && *took) deliver(std::move(message));
  }
  return true;
}

void ProtocolReader::ended(const Error& why) {
  log::Debug().Println("Reader got EOF", Module, why);
  (void)lines_.Handle()->Close();  // only the one reader closes it; a second close cannot happen
}

std::expected<bool, Error> ProtocolReader::takeLine(std::string_view text, ProtocolMessage& message) {
  if (!text.starts_with(messagePrefix)) {
    // Free text from the module: the operator sees it on the agent's own output. Logging never
    // fails its caller, and neither does this copy.
    (void)platform::WriteAll(platform::kStdoutFd, text);
    return false;
  }
  const std::string_view rest = text.substr(messagePrefix.size());
  if (auto st = message.Unmarshal(rest); !st) {
    log::Warn().Println("Garbled message in protocol", Module,
                        std::vector<unsigned>(rest.begin(), rest.end()));
    return Fail(st.error());
  }
  return true;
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

// With readTask false no reading task is started, and a caller's event loop drives the reader
// through ReadReady.
std::shared_ptr<Pipes> Pipes::NewPipes(std::string module, std::shared_ptr<platform::PipeEnd> read,
                                       std::shared_ptr<platform::PipeEnd> write, bool closeWrite,
                                       PipesOptions options, bool readTask) {
  std::shared_ptr<Pipes> pipes(
      new Pipes(std::move(module), std::move(read), std::move(write), closeWrite, std::move(options)));
  if (readTask) pipes->Reader->ReadAsync();
  return pipes;
}

Status Pipes::Send(const ProtocolMessage& message) {
  sync::MutexLock lock(mutex);
  std::string line;
  if (auto st = message.AppendLine(line); !st) {
    log::Error().Println("Cannot JSON encode protocol message", message.String(), st.error());
    return st;
  }
  auto written = Write->WriteAll(line);
  if (!written) {
    // A broken pipe is reported as success, so neither the caller nor writePending sees a failure.
    if (platform::IsBrokenPipe(written.error())) {
      log::Trace().Println("Broken pipe. module has died. Ignoring failure.");
      return {};
    }
    log::Error().Println("Failed to write to module", message.String(), written.error());
    return written;
  }
  return {};
}

namespace {

enum class MessageKind { kHeartbeat, kConfig, kRegistration, kOther };

// Sorts a message for makeRoomHaveLock: a registration without a config, a config without a
// registration or settings, a bare heartbeat, or anything else. For example, a message holding
// both Registration and Config is kOther.
MessageKind KindOf(const ProtocolMessage& m) {
  if (m.Registration && !m.Config) return MessageKind::kRegistration;
  if (m.Config && !m.Registration && m.Settings.is_null()) return MessageKind::kConfig;
  if (m.Heartbeat && !m.Registration && !m.Config && m.Settings.is_null()) return MessageKind::kHeartbeat;
  return MessageKind::kOther;
}

}  // namespace

void Pipes::SendAsync(ProtocolMessage message) {
  sync::MutexLock lock(queueMutex);
  // The direct write is tried only when nothing is queued and no writer runs, so this message
  // never overtakes earlier ones.
  if (pending.empty() && !writerRunning && sendAtOnceHaveLock(message)) return;
  if (pending.size() >= kSendQueueCapacity && !makeRoomHaveLock(message)) return;
  pending.push_back(std::move(message));
  if (writerRunning) return;
  // writerRunning is set under queueMutex, so at most one writer task drains pending; writePending
  // clears it under the same lock once it finds the queue empty.
  writerRunning = true;
  safefunc::Go(fmt::format("{}-async-sender", Module), [self = shared_from_this()] { self->writePending(); });
}

bool Pipes::sendAtOnceHaveLock(const ProtocolMessage& message) {
  std::string line;
  if (!message.AppendLine(line)) return false;  // the writer task logs it
  // A Send running on another task may be waiting on a full pipe: never wait behind it.
  if (!mutex.try_lock()) return false;
  auto written = Write->TryWriteAtOnce(line);
  mutex.unlock();
  if (written) return *written;
  if (platform::IsBrokenPipe(written.error())) {
    log::Trace().Println("Broken pipe. module has died. Ignoring failure.");
    return true;
  }
  return false;  // the writer task tries again and reports it
}

// Frees one slot in a full queue, trying each step in turn: drop the oldest pending heartbeat;
// drop the new message if it is a heartbeat (false); replace the oldest pending update of the same
// kind; otherwise drop the oldest message. For example, with a full queue of kOther messages and a
// new kConfig message, there is no heartbeat and no pending kConfig, so the front message goes.
bool Pipes::makeRoomHaveLock(const ProtocolMessage& message) {
  const auto dropFirst = [this](MessageKind kind) REQUIRES(queueMutex) {
    auto it =
        std::find_if(pending.begin(), pending.end(), [kind](const auto& m) { return KindOf(m) == kind; });
    if (it == pending.end()) return false;
    pending.erase(it);
    return true;
  };
  if (dropFirst(MessageKind::kHeartbeat)) {
    log::Debug().Println("Dropping pending heartbeat for module that is not reading", Module);
    return true;
  }
  const MessageKind kind = KindOf(message);
  if (kind == MessageKind::kHeartbeat) {
    log::Debug().Println("Dropping heartbeat for module that is not reading", Module);
    return false;
  }
  if ((kind == MessageKind::kConfig || kind == MessageKind::kRegistration) && dropFirst(kind)) {
    log::Debug().Println("Replacing pending update for module that is not reading", Module);
    return true;
  }
  // Only messages that must not be merged are waiting: the oldest goes.
  log::Warn().Println("Dropping pending message for module that is not reading", Module,
                      pending.front().String());
  pending.pop_front();
  return true;
}

void Pipes::writePending() {
  const std::string name = fmt::format("{}-async-sender", Module);
  for (;;) {
    ProtocolMessage message;
    {
      sync::MutexLock lock(queueMutex);
      if (pending.empty()) {
        writerRunning = false;
        return;
      }
      // The message is taken out under queueMutex and sent without it, so SendAsync can keep
      // queueing while Send waits on a full pipe.
      message = std::move(pending.front());
      pending.pop_front();
    }
    // The result of Retry is ignored: whatever becomes of this message, the loop goes on with the
    // next.
    safefunc::Retry(name, senderRetry, [&] { return Send(message); });
  }
}

size_t Pipes::PendingSends() const {
  sync::MutexLock lock(queueMutex);
  return pending.size();
}

Status Pipes::Close() {
  if (!closeWrite) return {};
  return Write->Close();
}

}  // namespace corvantis::ipc
