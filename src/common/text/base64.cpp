#include "common/text/base64.h"

#include <array>
#include <cstdint>

namespace corvantis::text {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The six bits each byte stands for, or -1 for a byte outside the alphabet ("=" included).
constexpr std::array<int8_t, 256> kValues = [] {
  std::array<int8_t, 256> values{};
  values.fill(-1);
  for (int i = 0; i < 64; ++i) values[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  return values;
}();

}  // namespace

void Base64Encoder::Append(std::string_view data) {
  while (pending_ > 0 && pending_ < 3 && !data.empty()) {
    group_[pending_++] = data.front();
    data.remove_prefix(1);
  }
  if (pending_ == 3) {
    EncodeGroups(std::string_view(group_, 3));
    pending_ = 0;
  }
  const size_t whole = data.size() / 3 * 3;
  EncodeGroups(data.substr(0, whole));
  for (const char c : data.substr(whole)) group_[pending_++] = c;
}

void Base64Encoder::Finish() {
  EncodeGroups(std::string_view(group_, pending_));
  pending_ = 0;
}

// Encodes `data` whole; a last group shorter than three bytes is padded. Plain pointers and no calls in
// the loops: the pipe protocol moves lines of many MiB through here, also in the unoptimised builds the
// sanitizers run.
void Base64Encoder::EncodeGroups(std::string_view data) {
  if (data.empty()) return;
  const size_t start = out_.size();
  const size_t size = start + 4 * ((data.size() + 2) / 3);
  // The size is taken from here, not from the callback's argument: g++ 12 passes the capacity there.
  out_.resize_and_overwrite(size, [&](char* p, size_t) {
    char* o = p + start;
    const auto* in = reinterpret_cast<const unsigned char*>(data.data());
    const unsigned char* const whole = in + data.size() / 3 * 3;
    for (; in != whole; in += 3, o += 4) {
      const uint32_t v = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
      o[0] = kAlphabet[v >> 18];
      o[1] = kAlphabet[(v >> 12) & 0x3f];
      o[2] = kAlphabet[(v >> 6) & 0x3f];
      o[3] = kAlphabet[v & 0x3f];
    }
    if (const size_t left = data.size() % 3; left > 0) {
      const uint32_t v = uint32_t{in[0]} << 16 | (left == 2 ? uint32_t{in[1]} << 8 : 0);
      o[0] = kAlphabet[v >> 18];
      o[1] = kAlphabet[(v >> 12) & 0x3f];
      o[2] = left == 2 ? kAlphabet[(v >> 6) & 0x3f] : '=';
      o[3] = '=';
    }
    return size;
  });
}

std::string EncodeBase64(std::string_view data) {
  std::string out;
  Base64Encoder encoder(out);
  encoder.Append(data);
  encoder.Finish();
  return out;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  const size_t body = text.size() - padding;  // "=" in here is refused as a byte outside the alphabet
  std::string out;
  bool ok = true;
  const size_t size = text.size() / 4 * 3 - padding;
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    const auto* in = reinterpret_cast<const unsigned char*>(text.data());
    const unsigned char* const whole = in + body / 4 * 4;
    const int8_t* const values = kValues.data();
    int bad = 0;  // negative once any byte was outside the alphabet
    for (; in != whole; in += 4, p += 3) {
      const int a = values[in[0]], b = values[in[1]], c = values[in[2]], d = values[in[3]];
      bad |= a | b | c | d;
      const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6 | uint32_t(d);
      p[0] = static_cast<char>(v >> 16);
      p[1] = static_cast<char>(v >> 8);
      p[2] = static_cast<char>(v);
    }
    // The last group: four characters less its padding.
    if (const size_t left = body % 4; left > 0) {
      const int a = values[in[0]], b = values[in[1]], c = left == 3 ? values[in[2]] : 0;
      bad |= a | b | c;
      const uint32_t v = uint32_t(a) << 18 | uint32_t(b) << 12 | uint32_t(c) << 6;
      p[0] = static_cast<char>(v >> 16);
      if (left == 3) p[1] = static_cast<char>(v >> 8);
    }
    ok = bad >= 0;
    return ok ? size : 0;
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace corvantis::text
