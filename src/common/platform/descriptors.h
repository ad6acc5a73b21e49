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
//
// Windows: anonymous pipes cannot be waited on together with other things, so NewPipe creates a named
// pipe of one instance that only this machine may open, "\\.\pipe\corvantis-<pid>-<n>": the read end
// is the server end, opened overlapped, and the write end the client end, opened for plain blocking
// writes (a child handed it writes as to any pipe). The read end keeps one read in flight into a buffer
// of its own once WaitReady has asked (wait.h); Read hands out those bytes first, in order. A child
// handed the read end as its standard input reads it with plain blocking reads, which the system
// completes on an overlapped handle too as long as one read runs at a time.
#pragma once

#include <limits.h>  // PIPE_BUF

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

// The most a pipe takes in one piece, never interleaved with another writer's bytes: PIPE_BUF on POSIX;
// on Windows, where the system promises no such size, what TryWriteAtOnce hands over in one write.
#if defined(_WIN32)
inline constexpr size_t kAtomicPipeWrite = 4096;
#else
inline constexpr size_t kAtomicPipeWrite = PIPE_BUF;
#endif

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

#if defined(_WIN32)
struct Pipe;
class ReadAhead;  // the read in flight on an overlapped read end (pipe_win32.h)
#endif

// One end of a pipe (see above).
class PipeEnd {
 public:
  // Takes ownership of `fd`.
  explicit PipeEnd(int fd);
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

  // Writes `data` whole only when that cannot wait: `data` is at most kAtomicPipeWrite bytes (a pipe takes
  // such a write in one piece) and the pipe has room now. True when written, false when nothing was written
  // because the write would have had to wait (or `data` is longer). Never blocks. A failure carries its
  // error number as WriteAll's does (EPIPE when the read end is gone, EBADF after Close).
  std::expected<bool, Error> TryWriteAtOnce(std::string_view data);

  // Closes the end (see above). The result of the close itself, or EBADF when already closed.
  Status Close();

  // The descriptor, for handing to a child process as a standard stream; -1 after Close. Only valid
  // while no other task may close this end.
  int Fd() const;

 private:
  friend class WaitAccess;  // WaitReady holds the descriptor like a Read does
#if defined(_WIN32)
  friend std::expected<Pipe, Error> NewPipe();
  // The overlapped read end of a pipe NewPipe created; it reads only through `ahead`.
  PipeEnd(int fd, std::unique_ptr<ReadAhead> ahead);
#endif
  static Error alreadyClosed(std::string_view op);
  // Marks one call as running on the descriptor; -1 when the end is closed.
  int acquire() EXCLUDES(mu_);
  void release() EXCLUDES(mu_);
  // Closes fd_ once no call runs on it any more (and, on Windows, ends the read in flight first).
  Status closeHaveLock() REQUIRES(mu_);

  mutable sync::Mutex mu_;
  int fd_ GUARDED_BY(mu_);               // -1 once closed and released
  int users_ GUARDED_BY(mu_) = 0;        // calls running on fd_
  bool closed_ GUARDED_BY(mu_) = false;  // Close() has been called
#if defined(_WIN32)
  // Set for an overlapped read end, null for every other descriptor; fixed at construction. Its calls
  // are made while holding the descriptor (acquire), so it never outlives the handle it reads.
  const std::unique_ptr<ReadAhead> ahead_;
#endif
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
// system's (ENFILE) is used up. On Windows: the C library's descriptor table is full or the system says
// ERROR_TOO_MANY_OPEN_FILES (both EMFILE), or it has no resources left for another handle
// (ERROR_NO_SYSTEM_RESOURCES, ENFILE).
bool IsDescriptorLimit(const Error& e);

}  // namespace corvantis::platform
