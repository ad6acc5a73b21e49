/*
 * NextBuffered cuts lines out of buf_[start_, end_) and carries an unfinished line in line_ and
 * length_. Fill reads once into the buffer, which is always empty when NextBuffered returns
 * nothing, so ReadLine alternates the two until it gets a line or an error.
 */
#include "common/ipc/line_reader.h"

#include <fmt/format.h>

#include <cstring>

namespace corvantis::ipc {

std::expected<std::string, Error> LineReader::ReadLine() {
  for (;;) {
    if (auto line = NextBuffered()) return std::move(*line);
    if (auto st = Fill(); !st) return Fail(st.error());
  }
}

std::optional<std::expected<std::string, Error>> LineReader::NextBuffered() {
  if (start_ == end_) return std::nullopt;
  const char* from = buf_.data() + start_;
  const void* lf = std::memchr(from, '\n', end_ - start_);
  // n reaches through the line feed, or over all unread bytes when there is none: start_ 2, end_
  // 10 and a line feed at index 5 give n = 4.
  const size_t n = lf ? static_cast<size_t>(static_cast<const char*>(lf) - from + 1) : end_ - start_;
  length_ += n;
  if (length_ <= maxLine_) {
    line_.append(from, n);
  } else if (!line_.empty()) {
    std::string().swap(line_);  // over the bound: stop holding what we have
  }
  start_ += n;
  if (start_ == end_) start_ = end_ = 0;
  if (!lf) return std::nullopt;
  const size_t length = length_;
  length_ = 0;
  std::string line;
  line.swap(line_);
  if (length > maxLine_) {
    return Fail(Error(fmt::format("line too long: {} bytes", length), ErrorKind::kTooLarge));
  }
  return line;
}

Status LineReader::Fill() {
  auto n = handle_->Read(buf_.data() + end_, buf_.size() - end_);
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail("EOF");
  end_ += *n;
  return {};
}

}  // namespace corvantis::ipc
