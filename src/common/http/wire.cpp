/*
 * Builds the outgoing request head and reads one HTTP/1 response off an Input. ReadFinalHead loops
 * ReadHead, which parses the status line with StartHead and each header line with AddField.
 * FramingOf then picks how the body ends, and ReadBody reads it with ReadCounted, ReadChunked or
 * until the stream closes. These must run in that order on the same Input, because bytes after the
 * blank line that ends the head stay buffered there for the body. Input holds what the ByteSource
 * delivered, in a buffer that grows from kInitialSize toward kCapacity.
 */
#include "common/http/wire.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "common/text/text.h"

namespace corvantis::http {

namespace {

// Reason phrases for responses that carry none.
constexpr std::pair<int, std::string_view> kStandardReasons[] = {
    {100, "Continue"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {204, "No Content"},
    {206, "Partial Content"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {429, "Too Many Requests"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
};

// A linear search; a code not in the table, such as 418, gives "", so its reason stays empty.
std::string_view StandardReason(int status) {
  for (const auto& [code, text] : kStandardReasons) {
    if (code == status) return text;
  }
  return "";
}

// Limits on what a server may send before its body: the whole head, its field count, and one line of
// the chunked framing.
constexpr size_t kMaxHead = 64 * 1024;
constexpr size_t kMaxFields = 200;
constexpr size_t kMaxChunkLine = 4096;

// The status line of a head, "HTTP/1.1 500 Internal Server Error".
Status StartHead(Response& response, std::string_view line) {
  // Reset first, because ReadFinalHead reuses `response`: fields of a dropped 1xx head must not
  // carry into the final one.
  response = Response{};
  constexpr std::string_view kNotHttp = "the response is not HTTP/1 (no status line)";
  if (!line.starts_with("HTTP/")) return Fail(std::string(kNotHttp));
  auto sp = line.find(' ');
  if (sp == std::string_view::npos) return Fail(std::string(kNotHttp));
  if (std::string_view version = line.substr(0, sp); version != "HTTP/1.1" && version != "HTTP/1.0")
    return Fail("unsupported HTTP version in the response");
  std::string_view rest = line.substr(sp + 1);
  auto sp2 = rest.find(' ');
  std::string_view code = rest.substr(0, sp2);
  // The code is exactly three digits: "HTTP/1.1 2000 OK" fails as not HTTP, and so does "HTTP/1.1
  // 20x OK".
  if (code.size() != 3) return Fail(std::string(kNotHttp));
  int status = 0;
  for (char c : code) {
    if (c < '0' || c > '9') return Fail(std::string(kNotHttp));
    status = status * 10 + (c - '0');
  }
  if (status < 100 || status > 599) return Fail(fmt::format("invalid status code {} in the response", code));
  response.status = status;
  // With no reason ("HTTP/1.1 200") or one of only blanks, the reason ends up empty and the
  // table's text, "OK", is used instead.
  if (sp2 != std::string_view::npos)
    response.reason = std::string(text::Trim(rest.substr(sp2 + 1), text::kLineSpace));
  if (response.reason.empty()) response.reason = std::string(StandardReason(status));
  return {};
}

// A byte no header line may hold: a control character other than tab. A bare CR or a NUL inside a value
// would otherwise travel on, into the registration file or back to the server.
bool IsFieldControl(char c) {
  // The cast keeps bytes of 0x80 and above from reading as negative, so they pass as field text.
  auto u = static_cast<unsigned char>(c);
  return (u < 0x20 && c != '\t') || u == 0x7f;
}

// A character a field name may hold (an RFC 9110 token character).
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && std::string_view("\"(),/:;<=>?@[\\]{}").find(c) == std::string_view::npos;
}

// One header line of a head.
Status AddField(Response& response, std::string_view line) {
  // This check comes before the folding test, so continuation lines are checked too.
  if (std::any_of(line.begin(), line.end(), IsFieldControl))
    return Fail("invalid character in a header field of the response");
  // `line` is never empty here: ReadHead takes an empty line as the end of the head and never
  // passes it on.
  if (line.front() == ' ' || line.front() == '\t') {
    // A folded continuation of the previous field; before any field there is nothing to continue.
    if (response.headers.empty()) return Fail("folded first header line in the response");
    auto& value = response.headers.back().second;
    // The continuation joins with one space: "X: a" then "\t b" gives "a b".
    value += ' ';
    value += text::Trim(line, text::kLineSpace);
    return {};
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return Fail("header line without a colon in the response");
  std::string_view name = line.substr(0, colon);
  if (name.empty() || !std::all_of(name.begin(), name.end(), IsTokenChar))
    return Fail("invalid header field name in the response");
  // Repeated names are kept as separate entries, in arrival order.
  response.headers.emplace_back(std::string(name),
                                std::string(text::Trim(line.substr(colon + 1), text::kLineSpace)));
  return {};
}

// One line off `in`, without its line end. `what` names the line in the text of a too long one.
std::expected<std::string, Error> ReadLine(Input& in, std::string_view what) {
  for (;;) {
    std::string_view at_hand = in.Available();
    auto nl = at_hand.find('\n');
    // When no line feed is at hand, the whole buffer counts, so a line longer than 4096 bytes
    // fails before its end arrives; a line of exactly 4096 bytes before its LF passes.
    if (std::min(nl, at_hand.size()) > kMaxChunkLine)
      return Fail(fmt::format("{} in the response too long", what));
    if (nl != std::string_view::npos) {
      std::string line(at_hand.substr(0, nl));
      in.Consume(nl + 1);
      // Only one CR is stripped, and a bare LF also ends a line.
      if (line.ends_with('\r')) line.pop_back();
      return line;
    }
    auto more = in.More();
    if (!more) return Fail(more.error());
    if (!*more) return Fail("the connection closed in the middle of the chunked body");
  }
}

// One response head off `in` into `response`: the status line and the header fields, up to the blank
// line that ends them.
Status ReadHead(Input& in, Response& response) {
  // `used` counts the bytes of the head consumed so far, line ends included; `fields` counts
  // header lines, folded continuations included.
  size_t used = 0, fields = 0;
  bool first = true;
  for (;;) {
    std::string_view at_hand = in.Available();
    auto nl = at_hand.find('\n');
    if (nl == std::string_view::npos) {
      // This keeps fewer than 64 KiB at hand before each More call, which is the room that More
      // needs.
      if (used + at_hand.size() >= kMaxHead) return Fail("response head too large");
      auto more = in.More();
      if (!more) return Fail(more.error());
      if (!*more) {
        // The first message applies only when the stream ends before a single byte arrives.
        return Fail(first && used + at_hand.size() == 0
                        ? "the server closed the connection without a response"
                        : "the connection closed in the middle of the response head");
      }
      continue;
    }
    used += nl + 1;
    if (used > kMaxHead) return Fail("response head too large");
    std::string_view line = at_hand.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (first) {
      if (auto started = StartHead(response, line); !started) return started;
      first = false;
    } else if (line.empty()) {
      in.Consume(nl + 1);
      return {};
    } else {
      // A 201st field line fails with the same text as an oversized head.
      if (++fields > kMaxFields) return Fail("response head too large");
      if (auto added = AddField(response, line); !added) return added;
    }
    in.Consume(nl + 1);
  }
}

// The next `left` bytes of `in`, to `sink` as they arrive.
Status ReadCounted(Input& in, uint64_t left, const Sink& sink) {
  while (left > 0) {
    if (in.Available().empty()) {
      auto more = in.More();
      if (!more) return Fail(more.error());
      if (!*more)
        return Fail(fmt::format("the connection closed with {} bytes of the body still to come", left));
    }
    // The piece stops at `left`, so bytes that follow are left in `in`: with 10 left and 4096 at
    // hand, 10 go to the sink.
    std::string_view piece = in.Available().substr(0, std::min<uint64_t>(left, in.Available().size()));
    if (auto taken = sink(piece); !taken) return taken;
    in.Consume(piece.size());
    left -= piece.size();
  }
  return {};
}

// "1a;ext=1\r\n<26 bytes>\r\n ... 0\r\n<trailer fields>\r\n": the chunks' bytes to `sink`, the chunk
// extensions and the trailer fields dropped.
Status ReadChunked(Input& in, const Sink& sink) {
  for (;;) {
    auto line = ReadLine(in, "chunk size line");
    if (!line) return Fail(line.error());
    // The size starts the line and ends it, or is followed by its extensions (blanks may come before
    // their ";"); blanks before the size, or after it with nothing to follow, are not a size.
    std::string_view head = std::string_view(*line).substr(0, line->find(';'));
    std::string_view digits = head.substr(0, head.find_first_of(" \t"));
    bool extended = line->find(';') != std::string::npos;
    // Examples: "1a" and "1a ;x" pass, "1a " fails because blanks follow with no extension, and
    // "1a b;x" fails because "b" is not blank.
    if (digits.size() != head.size() &&
        (!extended || !text::Trim(head.substr(digits.size()), text::kLineSpace).empty()))
      return Fail("invalid chunk size in the response");
    // At most 15 hex digits makes the largest size 2^60 - 1, so `size * 16` below cannot overflow.
    if (digits.empty() || digits.size() > 15) return Fail("invalid chunk size in the response");
    uint64_t size = 0;
    for (char c : digits) {
      const int v = text::HexDigitValue(c);
      if (v < 0) return Fail("invalid chunk size in the response");
      size = size * 16 + static_cast<uint64_t>(v);
    }
    // A size of 0 marks the last chunk; the trailer follows.
    if (size == 0) break;
    if (auto read = ReadCounted(in, size, sink); !read) return read;
    auto end = ReadLine(in, "chunk end");
    if (!end) return Fail(end.error());
    // Each chunk's bytes must be followed by an empty line (CR LF or LF alone).
    if (!end->empty()) return Fail("invalid chunk end in the response");
  }
  for (size_t fields = 0;; ++fields) {
    auto line = ReadLine(in, "trailer field");
    if (!line) return Fail(line.error());
    if (line->empty()) return {};
    // Trailer lines are read and dropped unparsed; a 201st non-empty line fails.
    if (fields == kMaxFields) return Fail("too many trailer fields in the response");
  }
}

}  // namespace

Status CheckHeaderFields(const Headers& headers) {
  for (const auto& [name, value] : headers) {
    // Outgoing names may not be empty or hold a colon, CR, LF, space or tab; values are checked
    // only for CR and LF.
    bool bad_name = name.empty() || name.find_first_of(":\r\n \t") != std::string::npos;
    if (bad_name || value.find_first_of("\r\n") != std::string::npos) {
      return Fail(fmt::format("invalid header field \"{}\"", name));
    }
  }
  return {};
}

std::string FieldLines(const Headers& headers) {
  std::string fields;
  for (const auto& [name, value] : headers)
    fields += value.empty() ? name + ":\r\n" : name + ": " + value + "\r\n";
  return fields;
}

bool HasHeader(const Headers& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return text::EqualFold(h.first, name); });
}

std::expected<std::string, Error> RequestHead(const Request& r, const Url& url, bool absolute,
                                              std::string_view proxyAuth) {
  // The check runs before anything is built, so a bad field yields no head at all.
  if (auto checked = CheckHeaderFields(r.headers); !checked) return Fail(checked.error());
  const std::string fields = FieldLines(r.headers);
  std::string head = fmt::format("{} {}{} HTTP/1.1\r\n", r.method,
                                 absolute ? url.scheme + "://" + url.Authority() : "", url.target);
  // Host is added only when the caller gave none; otherwise the caller's Host arrives with the
  // other fields.
  if (!HasHeader(r.headers, "Host")) head += "Host: " + url.Authority() + "\r\n";
  if (!proxyAuth.empty()) head += fmt::format("Proxy-Authorization: {}\r\n", proxyAuth);
  if (!HasHeader(r.headers, "Accept")) head += "Accept: */*\r\n";
  head += fields;
  // Every other method gets a length, even with an empty body: a POST with no body sends
  // "Content-Length: 0".
  if (r.method != "GET" && r.method != "HEAD") head += fmt::format("Content-Length: {}\r\n", r.body.size());
  head += "\r\n";
  return head;
}

Status ReadFinalHead(Input& in, Response& response) {
  // 101 Switching Protocols ends the exchange as HTTP; it is never followed by another head.
  do {
    if (auto head = ReadHead(in, response); !head) return head;
  } while (response.status < 200 && response.status != 101);
  return {};
}

std::expected<Framing, Error> FramingOf(const Request& request, const Response& response) {
  // None of these has a body, whatever their fields say.
  if (request.method == "HEAD" || response.status < 200 || response.status == 204 || response.status == 304)
    return Framing{};
  std::string codings;
  for (const auto& [name, value] : response.headers) {
    // All Transfer-Encoding fields are joined, each after a leading comma, so rfind below always
    // finds one: "gzip, chunked" ends in "chunked" and gives kChunked. A last coding of "gzip"
    // reads until close. Any Transfer-Encoding outranks Content-Length.
    if (text::EqualFold(name, "Transfer-Encoding")) codings += "," + value;
  }
  if (!codings.empty()) {
    std::string_view last =
        text::Trim(std::string_view(codings).substr(codings.rfind(',') + 1), text::kLineSpace);
    return Framing{text::EqualFold(last, "chunked") ? Framing::kChunked : Framing::kUntilClose};
  }
  auto length = response.Header("Content-Length");
  if (!length) return Framing{Framing::kUntilClose};
  for (const auto& [name, value] : response.headers) {
    // Repeats must match the value found: "10" twice passes, "10" and "11" fail.
    if (text::EqualFold(name, "Content-Length") && value != *length)
      return Fail("conflicting Content-Length fields in the response");
  }
  // At most 18 digits stays below 2^64, so std::stoull neither overflows nor throws.
  if (length->empty() || length->size() > 18 ||
      !std::all_of(length->begin(), length->end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(fmt::format("invalid Content-Length \"{}\" in the response", *length));
  }
  return Framing{Framing::kLength, std::stoull(*length)};
}

Status ReadBody(Input& in, const Framing& framing, const Sink& sink) {
  switch (framing.kind) {
    case Framing::kNone:
      return {};
    case Framing::kLength:
      return ReadCounted(in, framing.length, sink);
    case Framing::kChunked:
      return ReadChunked(in, sink);
    case Framing::kUntilClose:
      // Everything at hand goes to the sink and is consumed before each More, so More always has
      // room; the end of the stream is success here.
      for (;;) {
        if (!in.Available().empty()) {
          if (auto taken = sink(in.Available()); !taken) return taken;
          in.Consume(in.Available().size());
        }
        auto more = in.More();
        if (!more) return Fail(more.error());
        if (!*more) return {};
      }
  }
  return {};
}

Input::Input(ByteSource& source) : source_(source) {}

void Input::Grow(size_t size) {
  // Only the bytes at hand are copied, moved to the front of the new buffer.
  std::unique_ptr<char[]> bigger(new char[size]);
  if (end_ > begin_) std::memcpy(bigger.get(), buf_.get() + begin_, end_ - begin_);
  end_ -= begin_;
  begin_ = 0;
  buf_ = std::move(bigger);
  size_ = size;
}

std::expected<bool, Error> Input::More() {
  // When nothing is at hand, the offsets return to the front without copying.
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (size_ - end_ < kReadSize) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (size_ == 0) {
    Grow(kInitialSize);
  } else if (size_ < kCapacity && size_ - end_ < kReadSize && (filled_ || end_ == size_)) {
    Grow(std::min(kCapacity, 2 * size_));
  }
  const size_t room = std::min(kReadSize, size_ - end_);
  auto n = source_.ReadSome(buf_.get() + end_, room);
  if (!n) return Fail(n.error());
  end_ += *n;
  // A read that used all its room suggests more is waiting, which allows the next growth.
  filled_ = *n == room;
  return *n > 0;
}

}  // namespace corvantis::http
