// The agent's side of one module process's pipe pair: a locked synchronous send, background sends and
// a background reader that turns the module's lines into messages on a queue.
//
// Ownership: the module supervisor creates a Pipes for every start of a module process, with the read
// end of the module -> agent pipe and the write end of the agent -> module pipe, and keeps it (a
// std::shared_ptr) until that process has been waited for. The reading task and every SendAsync task
// hold their own references, so a Pipes outlives its owner while they still run.
//
// Tasks and handles:
//   - The reading task (named after Module) is started by NewPipes and is the only reader of Read and
//     the only writer of Reader->Channel. It runs until the module's output ends: then it closes Read
//     and the Channel, after every message already in the pipe has been queued. An owner that waits on
//     the module's output itself (the module supervisor's event loop, which waits on the output and its
//     timers together) creates the Pipes without the task and is then that only reader instead.
//   - Send may be called from any task; each message leaves in one write under the mutex, so lines of
//     concurrent senders never interleave. A write into a pipe whose reader is gone, or after Close,
//     is not an error: the module has died and its supervisor will notice through the Channel.
//   - SendAsync never blocks. When nothing is queued or being written and the pipe has room for the
//     whole line now (a line of at most PIPE_BUF bytes, as a heartbeat is), it writes the line itself,
//     without waiting and without a task. Otherwise it puts the message on a small queue of pending
//     messages, and one writer task per Pipes ("<Module>-async-sender", started when the queue gets its first
//     message and ended when the queue is empty) writes them in the order they were queued. A module that
//     does not read keeps at most that one task and kSendQueueCapacity messages waiting: when the queue is
//     full, a pending heartbeat is dropped first; otherwise a pending configuration or registration update is
//     replaced by the newer one of its kind, which carries the whole current state (the newer one goes
//     to the end of the queue, so what the module reads is still in the order it was sent); a
//     heartbeat with nothing to make room for it is dropped itself. Each drop is logged at Debug.
//   - Close may be called from any task, also while a Send is running (the write end is released when
//     that write returns).
// Writes block while the pipe is full. The process must ignore SIGPIPE (the agent does so at start).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>

#include "common/errors/error.h"
#include "common/ipc/line_reader.h"
#include "common/ipc/message.h"
#include "common/platform/descriptors.h"
#include "common/safefunc/safefunc.h"
#include "common/sync/chan.h"
#include "common/sync/mutex.h"

namespace corvantis::ipc {

// Capacity of a reader's queue of decoded messages.
inline constexpr size_t kReaderQueueCapacity = 15;
// Longest line the agent takes from a module (line feed included); a longer one is dropped with a Warn
// line and reading goes on with the next line.
inline constexpr size_t kMaxModuleLine = 32u << 20;
// Messages that SendAsync keeps waiting for a module that does not read.
inline constexpr size_t kSendQueueCapacity = 8;

// The retry policies of the two kinds of pipe tasks, as the agent runs them: a reader retries without
// limit after 100 ms, 200 ms ... up to 60 s; a background send is tried twice, 500 ms apart.
safefunc::RetryConfig ReaderRetryConfig();
safefunc::RetryConfig AsyncSenderRetryConfig();

// Reads one module's output: message lines onto Channel, free text to standard output.
class ProtocolReader : public std::enable_shared_from_this<ProtocolReader> {
 public:
  // A reader of `handle`; nothing is read before ReadAsync.
  static std::shared_ptr<ProtocolReader> NewProtocolReader(std::string module,
                                                           std::shared_ptr<platform::PipeEnd> handle,
                                                           safefunc::RetryConfig retry = ReaderRetryConfig());

  // Starts the reading task. Call once.
  void ReadAsync();

  // For an owner that waits on the module's output itself instead of starting the reading task: call
  // it when a Read on the handle would not block (platform::WaitReady said so). It reads once and hands
  // each whole message line now buffered to `deliver`, in order, copying free text as the task does; an
  // overlong line is dropped and a garbled one logged (both with the task's lines) and reading goes on
  // with the next line. False once the output has ended ("Reader got EOF", the handle closed): call it
  // no more then. Channel is not used. Never together with ReadAsync.
  bool ReadReady(const std::function<void(ProtocolMessage&&)>& deliver);

  const std::string Module;
  // The decoded messages in arrival order. Closed (after the last message) when the module's output
  // has ended; consumers take from it with Recv or in a Select.
  const std::shared_ptr<sync::Chan<ProtocolMessage>> Channel;

 private:
  ProtocolReader(std::string module, std::shared_ptr<platform::PipeEnd> handle, safefunc::RetryConfig retry);

  // One run of the reading task: reads until the output ends (success) or a line is garbled (its error).
  Status readLines();
  // The end of the output: logged, the handle closed.
  void ended(const Error& why);
  // Takes one whole line: free text is copied out, a message decoded into `message` (true). A garbled
  // message is logged and its error returned.
  std::expected<bool, Error> takeLine(std::string_view text, ProtocolMessage& message);

  const safefunc::RetryConfig retry_;
  LineReader lines_;  // only the reading task touches it
};

struct PipesOptions {
  safefunc::RetryConfig ReaderRetry = ReaderRetryConfig();
  safefunc::RetryConfig SenderRetry = AsyncSenderRetryConfig();
};

class Pipes : public std::enable_shared_from_this<Pipes> {
 public:
  // Builds the reader on `read` and starts its task at once. `closeWrite`: whether Close closes `write`.
  // With `readTask` false no reading task starts: the owner waits on Output() itself and reads with
  // Reader().ReadReady (see ProtocolReader), and Channel() stays empty.
  static std::shared_ptr<Pipes> NewPipes(std::string module, std::shared_ptr<platform::PipeEnd> read,
                                         std::shared_ptr<platform::PipeEnd> write, bool closeWrite,
                                         PipesOptions options = {}, bool readTask = true);

  // Writes one message line (see above). Errors: a message that cannot be encoded ("Cannot JSON encode
  // protocol message" at Error) and write failures other than a broken or closed pipe ("Failed to write
  // to module" at Error). A broken or closed pipe is logged at Trace and reported as success.
  Status Send(const ProtocolMessage& message);

  // Queues `message` for the writer task (see above) and returns at once. Each message is written with
  // Send under AsyncSenderRetryConfig (or the options' policy).
  void SendAsync(ProtocolMessage message);

  // Messages queued by SendAsync and not yet taken by the writer task.
  size_t PendingSends() const;

  // Closes Write when closeWrite was set (the module then reads end-of-file) and returns the result of
  // that close; otherwise does nothing and succeeds. Read is closed by the reading task, not here.
  Status Close();

  // The decoded messages from the module (the reader's Channel, see ProtocolReader).
  const std::shared_ptr<sync::Chan<ProtocolMessage>>& Channel() const { return Reader->Channel; }

  // For an owner that reads the module's output itself (NewPipes without the reading task): the end to
  // wait on, and its reader. Only that owner's one task reads.
  platform::PipeEnd& Output() const { return *Read; }
  ProtocolReader& OutputReader() const { return *Reader; }

  const std::string Module;

 private:
  friend class PipesTestPeer;  // tests look at the pipe ends

  Pipes(std::string module, std::shared_ptr<platform::PipeEnd> read, std::shared_ptr<platform::PipeEnd> write,
        bool closeWrite, PipesOptions options);

  // Writes `message` at once when that cannot wait (see SendAsync above); false when it was not written.
  bool sendAtOnceHaveLock(const ProtocolMessage& message) REQUIRES(queueMutex);
  // Makes room on the full queue for `message`; false when `message` itself is to be dropped.
  bool makeRoomHaveLock(const ProtocolMessage& message) REQUIRES(queueMutex);
  // The writer task: writes queued messages until the queue is empty.
  void writePending();

  const std::shared_ptr<platform::PipeEnd> Read;   // only the reading task reads it
  const std::shared_ptr<platform::PipeEnd> Write;  // written under mutex
  const std::shared_ptr<ProtocolReader> Reader;

  const bool closeWrite;
  const safefunc::RetryConfig senderRetry;
  sync::Mutex mutex;  // serialises sends: one message, one uninterrupted write

  // Taken alone; held across a write only for SendAsync's write that cannot wait, which takes `mutex`
  // with try_lock.
  mutable sync::Mutex queueMutex;
  std::deque<ProtocolMessage> pending GUARDED_BY(queueMutex);
  bool writerRunning GUARDED_BY(queueMutex) = false;
};

}  // namespace corvantis::ipc
