// Requests as they go on the wire and responses as they are read off it, for one exchange: the request
// head, the response head (status line, header fields, interim heads skipped) and the body in the
// framing the response gives it. Internal to the http package; pure parsing over an Input, no state, the same
// on every platform (the exchange on Windows reads the head WinHTTP received with the same rules).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/errors/error.h"
#include "common/http/http.h"
#include "common/http/url.h"

namespace corvantis::http {

using Deadline = std::chrono::steady_clock::time_point;

// Where the response reader takes its bytes from: a live connection, or memory (tests, fuzzing).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Receives at least one byte into `buf`, at most `size`: the count, or 0 at the end of the stream.
  virtual std::expected<size_t, Error> ReadSome(char* buf, size_t size) = 0;
};

// What has arrived from a byte source and not been used yet.
class Input {
 public:
  // `source` must outlive the Input.
  explicit Input(ByteSource& source);

  // The bytes at hand.
  std::string_view Available() const { return {buf_.get() + begin_, end_ - begin_}; }
  // Drops the first `n` bytes at hand.
  void Consume(size_t n) { begin_ += n; }
  // Receives more: false at the end of the stream. Needs room, which there always is while fewer than
  // kCapacity - kReadSize bytes are at hand.
  std::expected<bool, Error> More();

  static constexpr size_t kReadSize = 64 * 1024;
  static constexpr size_t kCapacity = 2 * kReadSize;
  // Most replies are a few hundred bytes: the buffer starts at this size and doubles up to kCapacity
  // only while the source fills all the room it is offered (or none is left), so a short exchange
  // never pays for a whole capacity of memory.
  static constexpr size_t kInitialSize = 4 * 1024;

 private:
  // Makes the buffer `size` bytes, keeping what is at hand.
  void Grow(size_t size);

  ByteSource& source_;
  std::unique_ptr<char[]> buf_;  // not zeroed: only [begin_, end_) is ever read
  size_t size_ = 0;
  size_t begin_ = 0, end_ = 0;
  bool filled_ = false;  // the last read filled all the room it was offered
};

// Fails on a field name or value that cannot be sent: an empty name, or one with a blank, a colon or a
// line end; a value with a line end ("invalid header field \"X-A\"").
Status CheckHeaderFields(const Headers& headers);
// The fields as header lines, in order, each ending in CR LF ("Name:" for an empty value).
std::string FieldLines(const Headers& headers);
// Whether `headers` hold a field `name` (letter case ignored).
bool HasHeader(const Headers& headers, std::string_view name);

// The request line and header fields of `r` to `url`, up to the blank line: Host, Accept "*/*" unless
// given, the given fields in order ("Name:" for an empty value), and Content-Length for every method but
// GET and HEAD. `absolute`: the request line names the whole URL (a request to a proxy). `proxyAuth`:
// the value of Proxy-Authorization, if any. Fails on a field name or value that cannot be sent.
std::expected<std::string, Error> RequestHead(const Request& r, const Url& url, bool absolute,
                                              std::string_view proxyAuth);

// The next final response head off `in` into `response` (interim 1xx heads are read and dropped). The
// head is bounded (64 KiB, 200 fields); a longer one fails as "response head too large".
Status ReadFinalHead(Input& in, Response& response);

// How the body of a response is delimited.
struct Framing {
  enum Kind { kNone, kLength, kChunked, kUntilClose } kind = kNone;
  uint64_t length = 0;  // for kLength
};

// The framing of the body of `response` to `request`: none after HEAD, 204 and 304; chunked when it is
// the last transfer coding; else the Content-Length; else up to the end of the stream.
std::expected<Framing, Error> FramingOf(const Request& request, const Response& response);

// Receives the body, in order, one piece at a time; an error stops the body.
using Sink = std::function<Status(std::string_view piece)>;

// The body off `in` to `sink` as it arrives. Fails when the stream ends before the framing does, when
// the chunked framing is malformed, or with the sink's own error.
Status ReadBody(Input& in, const Framing& framing, const Sink& sink);

}  // namespace corvantis::http
