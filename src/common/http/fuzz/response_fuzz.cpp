// libFuzzer target: the response reader, on arbitrary replies fed in arbitrary pieces. The first byte
// of an input picks the request method (bit 0: HEAD, else GET) and seeds the sizes of the pieces the
// rest arrives in; the rest is what the server sent.
//
// Properties: a reply reads the same (status, fields, body, error text) whether it arrives whole or in
// pieces; no field name or value holds a control character other than tab; a body never exceeds what
// its framing announced (a Content-Length body is at most that long, and exactly that long when it
// reads without error; a body read until the close is exactly the bytes after the head).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/http/wire.h"

namespace {

using namespace corvantis;
using namespace corvantis::http;

// The reply from memory, in pieces of 1 to 64 bytes drawn from `seed` (0: all at once).
class MemorySource : public ByteSource {
 public:
  MemorySource(std::string_view data, uint32_t seed) : data_(data), state_(seed) {}
  std::expected<size_t, Error> ReadSome(char* buf, size_t size) override {
    size_t n = std::min(size, data_.size());
    if (state_ != 0) {
      state_ = state_ * 1103515245u + 12345u;
      n = std::min<size_t>(n, 1 + (state_ >> 16) % 64);
    }
    std::memcpy(buf, data_.data(), n);
    data_.remove_prefix(n);
    return n;
  }
  size_t Left() const { return data_.size(); }

 private:
  std::string_view data_;
  uint32_t state_;
};

struct Outcome {
  std::string error;
  Response response;
  Framing framing;
  std::string body;
  std::string bodyError;
  size_t bodyAvailableAtStart = 0;  // for a body read until the close: the bytes after the head
};

Outcome Read(const Request& request, std::string_view reply, uint32_t seed) {
  Outcome out;
  MemorySource source(reply, seed);
  Input in(source);
  if (auto head = ReadFinalHead(in, out.response); !head) {
    out.error = head.error().text();
    return out;
  }
  auto framing = FramingOf(request, out.response);
  if (!framing) {
    out.error = framing.error().text();
    return out;
  }
  out.framing = *framing;
  out.bodyAvailableAtStart = in.Available().size() + source.Left();
  Status body = ReadBody(in, *framing, [&](std::string_view piece) -> Status {
    out.body.append(piece);
    return {};
  });
  if (!body) out.bodyError = body.error().text();
  return out;
}

bool Same(const Outcome& a, const Outcome& b) {
  return a.error == b.error && a.response.status == b.response.status &&
         a.response.reason == b.response.reason && a.response.headers == b.response.headers &&
         a.framing.kind == b.framing.kind && a.framing.length == b.framing.length && a.body == b.body &&
         a.bodyError == b.bodyError;
}

bool Unsafe(const std::string& s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if ((u < 0x20 && c != '\t') || u == 0x7f) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Request request;
  request.method = (data[0] & 1) != 0 ? "HEAD" : "GET";
  const uint32_t seed = data[0] | 0x100u;
  const std::string_view reply(reinterpret_cast<const char*>(data + 1), size - 1);

  const Outcome whole = Read(request, reply, 0);
  const Outcome pieces = Read(request, reply, seed);
  if (!Same(whole, pieces)) std::abort();
  if (!whole.error.empty()) return 0;

  for (const auto& [name, value] : whole.response.headers) {
    if (name.empty() || Unsafe(name) || Unsafe(value)) std::abort();
  }
  switch (whole.framing.kind) {
    case Framing::kNone:
      if (!whole.body.empty()) std::abort();
      break;
    case Framing::kLength:
      if (whole.body.size() > whole.framing.length) std::abort();
      if (whole.bodyError.empty() && whole.body.size() != whole.framing.length) std::abort();
      break;
    case Framing::kChunked:
      if (whole.body.size() > reply.size()) std::abort();
      break;
    case Framing::kUntilClose:
      if (!whole.bodyError.empty() || whole.body.size() != whole.bodyAvailableAtStart) std::abort();
      break;
  }
  return 0;
}
