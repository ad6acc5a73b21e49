// Descriptors: the standard streams, writing whole buffers, closing, anonymous pipes and the ends that
// own their descriptors, and the error texts every part of this layer gives a failed call.
//
// Every descriptor this layer creates is close-on-exec, so a child process never inherits one by accident.
// Errors carry the failing operation, the path where there is one, and the system's reason, e.g.
// "open /var/log/x.log: permission denied".
//
// Pipes: NewPipe creates one pipe whose two ends are close-on-exec, so a child process started by this layer
// inherits only the ends it is handed as its standard streams, never another module's pipe ends; the
// death of a module therefore always reaches its reader as end-of-file.
//
// A PipeEnd owns one descriptor and may be shared by several tasks (a sender, a closer, a reader).
// Close() can be called while another task is inside Read or WriteAll on the same end: the descriptor
// is released only when the last of those calls has returned, so a descriptor number is never reused
// under a running call. Once Close() has been called, every new Read or WriteAll fails with EBADF
// ("file already closed"), and a second Close() fails the same way. The destructor closes the
// descriptor if Close() was never called.
//
// Blocking: both ends are in blocking mode. A WriteAll on a full pipe waits until the reader makes room
// or goes away (then it fails with EPIPE; the process must ignore SIGPIPE, see signals.h). A Read waits
// for data or end-of-file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/sync/mutex.h"

namespace corvantis::platform {

inline constexpr int kStdinFd = 0;
inline constexpr int kStdoutFd = 1;
inline constexpr int kStderrFd = 2;

// "<op> <path>: <reason>", with the reason in lower case as the system's error tables give it.
Error PathError(std::string_view op, std::string_view path, int err);
// The system's reason text for an error number, first letter in lower case ("permission denied").
std::string ErrnoText(int err);

// Writes all of `data` to `fd`: one write(2) when the kernel takes it whole (always for pipes and
// regular files up to their limits), further writes only for the remainder of a short write.
// Interrupted calls are resumed. Returns the error of a failed write.
Status WriteAll(int fd, std::string_view data);

// Closes a descriptor, ignoring errors.
void CloseFd(int fd);

// One end of a pipe (see above).
class PipeEnd {
 public:
  // Takes ownership of `fd`.
  explicit PipeEnd(int fd) : fd_(fd) {}
  ~PipeEnd();
  PipeEnd(const PipeEnd&) = delete;
  PipeEnd& operator=(const PipeEnd&) = delete;

  // Reads at most `size` bytes into `buf`: the count read, 0 at end-of-file. Interrupted calls are
  // resumed. A failure carries its error number (EBADF after Close).
  std::expected<size_t, Error> Read(char* buf, size_t size);

  // Writes all of `data`: in one write(2) for a blocking pipe, which takes the whole buffer before it
  // returns (so writes of concurrent callers that are serialised by the caller never interleave).
  // A failure carries its error number: EPIPE when the read end is gone, EBADF after Close.
  Status WriteAll(std::string_view data);

  // Writes `data` whole only when that cannot wait: `data` is at most PIPE_BUF bytes (a pipe takes such
  // a write in one piece) and the pipe has room now. True when written, false when nothing was written
  // because the write would have had to wait (or `data` is longer). Never blocks. A failure carries its
  // error number as WriteAll's does (EPIPE when the read end is gone, EBADF after Close).
  std::expected<bool, Error> TryWriteAtOnce(std::string_view data);

  // Closes the end (see above). The result of the close itself, or EBADF when already closed.
  Status Close();

  // The descriptor, for handing to a child process as a standard stream; -1 after Close. Only valid
  // while no other task may close this end.
  int Fd() const;

 private:
  // Marks one call as running on the descriptor; -1 when the end is closed.
  int acquire() EXCLUDES(mu_);
  void release() EXCLUDES(mu_);

  mutable sync::Mutex mu_;
  int fd_ GUARDED_BY(mu_);               // -1 once closed and released
  int users_ GUARDED_BY(mu_) = 0;        // calls running on fd_
  bool closed_ GUARDED_BY(mu_) = false;  // Close() has been called
};

// The two ends of one anonymous pipe: bytes written to Write come out of Read.
struct Pipe {
  std::shared_ptr<PipeEnd> Read;
  std::shared_ptr<PipeEnd> Write;
};

// Creates a pipe with both ends close-on-exec.
std::expected<Pipe, Error> NewPipe();

// True when `e` says the other end of a pipe is gone (EPIPE) or our end is already closed (EBADF).
bool IsBrokenPipe(const Error& e);

// True when `e` says no descriptor could be had: the process's open-descriptor limit (EMFILE) or the
// system's (ENFILE) is used up.
bool IsDescriptorLimit(const Error& e);

}  // namespace corvantis::platform
