// Reads lines of any length from a pipe end through a 4096-byte buffer. Used by the agent's reading
// task and by the module side; one task reads at a time.
#pragma once

#include <array>
#include <expected>
#include <memory>
#include <string>

#include "common/errors/error.h"
#include "common/platform/pipes.h"

namespace corvantis::ipc {

class LineReader {
 public:
  static constexpr size_t kBufferSize = 4096;

  explicit LineReader(std::shared_ptr<platform::PipeEnd> handle) : handle_(std::move(handle)) {}

  // The next line, its line feed included. Fails when the read fails or the input ends before a line
  // feed (the error "EOF"; a last line without a line feed is dropped).
  std::expected<std::string, Error> ReadLine();

  const std::shared_ptr<platform::PipeEnd>& Handle() const { return handle_; }

 private:
  std::shared_ptr<platform::PipeEnd> handle_;
  std::array<char, kBufferSize> buf_;
  size_t start_ = 0;  // unread bytes are buf_[start_, end_)
  size_t end_ = 0;
};

}  // namespace corvantis::ipc
