#include "common/ipc/line_reader.h"

#include <fmt/format.h>

#include <cstring>

namespace corvantis::ipc {

std::expected<std::string, Error> LineReader::ReadLine() {
  std::string line;
  size_t length = 0;  // bytes of this line seen so far, also those dropped
  for (;;) {
    if (start_ < end_) {
      const char* from = buf_.data() + start_;
      const void* lf = std::memchr(from, '\n', end_ - start_);
      const size_t n = lf ? static_cast<size_t>(static_cast<const char*>(lf) - from + 1) : end_ - start_;
      length += n;
      if (length <= maxLine_) {
        line.append(from, n);
      } else if (!line.empty()) {
        std::string().swap(line);  // over the bound: stop holding what we have
      }
      start_ += n;
      if (lf) {
        if (length > maxLine_) {
          return Fail(Error(fmt::format("line too long: {} bytes", length), ErrorKind::kTooLarge));
        }
        return line;
      }
    }
    start_ = end_ = 0;
    auto n = handle_->Read(buf_.data(), buf_.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail("EOF");
    end_ = *n;
  }
}

}  // namespace corvantis::ipc
