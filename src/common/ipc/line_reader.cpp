#include "common/ipc/line_reader.h"

#include <cstring>

namespace corvantis::ipc {

std::expected<std::string, Error> LineReader::ReadLine() {
  std::string line;
  for (;;) {
    if (start_ < end_) {
      const char* from = buf_.data() + start_;
      if (const void* lf = std::memchr(from, '\n', end_ - start_)) {
        const size_t n = static_cast<const char*>(lf) - from + 1;
        line.append(from, n);
        start_ += n;
        return line;
      }
      line.append(from, end_ - start_);
    }
    start_ = end_ = 0;
    auto n = handle_->Read(buf_.data(), buf_.size());
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail("EOF");
    end_ = *n;
  }
}

}  // namespace corvantis::ipc
