// The read kept in flight on the overlapped read end of a pipe (descriptors.h, Windows): one ReadFile at
// a time into a buffer of its own, whose bytes the following Reads hand out in order. WaitReady starts
// it and waits on its event together with other things; Read takes its bytes, or waits for it, or
// starts one and waits. Not part of the layer's interface: only descriptors_win32.cpp and wait_win32.cpp
// use it.
//
// Thread safety: every call is made while the caller holds the pipe end's descriptor (PipeEnd::acquire),
// so the handle outlives the read; calls are serialised by mu_. Read holds mu_ while it waits for data,
// as a blocking read would: an end has one reader, and that task is also the one that waits on it.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>

#include "common/errors/error.h"
#include "common/platform/win32_calls.h"
#include "common/sync/mutex.h"

namespace corvantis::platform {

class ReadAhead {
 public:
  // Fails only when the system has no event object left for it.
  static std::expected<std::unique_ptr<ReadAhead>, Error> New();
  // Cancel must have run before: the read in flight writes into this object.
  ~ReadAhead();
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // As PipeEnd::Read on `h`: the bytes read ahead first; otherwise the result of the read in flight, or
  // of one started now, waiting for it. The end of the writer's last handle is end of file (0).
  std::expected<size_t, Error> Read(HANDLE h, char* buf, size_t size) EXCLUDES(mu_);

  // For WaitReady: null when a Read would not wait now (bytes, end of file or an error are waiting);
  // otherwise the event that the system sets when the read in flight completes, a read being started
  // now if none was. Call it again once the event is set: a read that brought nothing (a writer's empty
  // write) is started again.
  HANDLE Arm(HANDLE h) EXCLUDES(mu_);

  // Ends the read in flight, if any, and waits until the system has let go of the buffer: for just
  // before `h` is closed.
  void Cancel(HANDLE h) EXCLUDES(mu_);

 private:
  explicit ReadAhead(HANDLE event) : event_(event) {}
  // Starts a read into buf_; it may complete at once.
  void startHaveLock(HANDLE h) REQUIRES(mu_);
  // Takes the result of the read in flight if it has completed (waits for it with `wait`).
  void collectHaveLock(HANDLE h, bool wait) REQUIRES(mu_);
  bool readyHaveLock() const REQUIRES(mu_) { return at_ < have_ || end_ || error_ != 0; }

  // Each read asks for at most this much: what the message reader takes at a time.
  static constexpr size_t kSize = 4096;

  sync::Mutex mu_;
  const HANDLE event_;                    // manual reset, owned; named in ov_
  OVERLAPPED ov_ GUARDED_BY(mu_){};       // of the read in flight
  char buf_[kSize] GUARDED_BY(mu_);       // what the read in flight fills
  bool pending_ GUARDED_BY(mu_) = false;  // a read into buf_ is in flight
  size_t at_ GUARDED_BY(mu_) = 0;         // buf_[at_, have_) is read and not yet handed out
  size_t have_ GUARDED_BY(mu_) = 0;
  bool end_ GUARDED_BY(mu_) = false;  // the writer's last handle closed: end of file from now on
  DWORD error_ GUARDED_BY(mu_) = 0;   // the last read failed with this; the next Read reports it
};

}  // namespace corvantis::platform
