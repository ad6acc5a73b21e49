// Reads lines from a pipe end through a 4096-byte buffer. Used by the agent's reading task, by the
// module side, and by a supervisor's event loop that waits on the pipe itself; one task reads at a time.
//
// Two ways to read: ReadLine waits for the next whole line; a task that waits on the pipe itself (until
// platform::WaitReady reports it readable) calls Fill once, which then does not block, and takes every
// whole line now buffered with NextBuffered. Bytes of a line not yet complete are kept between calls.
//
// A reader may bound the length of a line: a longer line is read to its line feed and dropped without
// being held in memory, that call fails with an error of kind kTooLarge, and the next call goes on with
// the following line. So a peer that writes an endless line costs the reader at most the bound.
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "common/errors/error.h"
#include "common/platform/descriptors.h"

namespace corvantis::ipc {

class LineReader {
 public:
  static constexpr size_t kBufferSize = 4096;

  static constexpr size_t kUnbounded = static_cast<size_t>(-1);

  explicit LineReader(std::shared_ptr<platform::PipeEnd> handle, size_t maxLine = kUnbounded)
      : handle_(std::move(handle)), maxLine_(maxLine) {}

  // The next line, its line feed included. Fails when the read fails or the input ends before a line
  // feed (the error "EOF"; a last line without a line feed is dropped), and for a line longer than the
  // bound ("line too long: <n> bytes", kind kTooLarge; see above).
  std::expected<std::string, Error> ReadLine();

  // Without reading: the next whole line already buffered (or the kTooLarge error of an overlong one);
  // nothing when no whole line is buffered.
  std::optional<std::expected<std::string, Error>> NextBuffered();
  // Reads once into the buffer, waiting when nothing is there; call it when NextBuffered has nothing.
  // Fails as ReadLine does when the read fails or the input has ended ("EOF").
  Status Fill();

  const std::shared_ptr<platform::PipeEnd>& Handle() const { return handle_; }

 private:
  std::shared_ptr<platform::PipeEnd> handle_;
  const size_t maxLine_;
  std::array<char, kBufferSize> buf_;
  size_t start_ = 0;  // unread bytes are buf_[start_, end_)
  size_t end_ = 0;
  std::string line_;   // the line being read, up to the bound
  size_t length_ = 0;  // bytes of that line seen so far, also those dropped
};

}  // namespace corvantis::ipc
