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

int ValueOf(char c) { return kValues[static_cast<unsigned char>(c)]; }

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

// Encodes `data` whole; a last group shorter than three bytes is padded.
void Base64Encoder::EncodeGroups(std::string_view data) {
  if (data.empty()) return;
  const size_t start = out_.size();
  const size_t size = start + 4 * ((data.size() + 2) / 3);
  // The size is taken from here, not from the callback's argument: g++ 12 passes the capacity there.
  out_.resize_and_overwrite(size, [&](char* p, size_t) {
    char* o = p + start;
    const auto byte = [&](size_t i) { return static_cast<uint32_t>(static_cast<unsigned char>(data[i])); };
    size_t i = 0;
    for (; i + 3 <= data.size(); i += 3) {
      const uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
      *o++ = kAlphabet[v >> 18];
      *o++ = kAlphabet[(v >> 12) & 0x3f];
      *o++ = kAlphabet[(v >> 6) & 0x3f];
      *o++ = kAlphabet[v & 0x3f];
    }
    if (const size_t left = data.size() - i; left > 0) {
      const uint32_t v = byte(i) << 16 | (left == 2 ? byte(i + 1) << 8 : 0);
      *o++ = kAlphabet[v >> 18];
      *o++ = kAlphabet[(v >> 12) & 0x3f];
      *o++ = left == 2 ? kAlphabet[(v >> 6) & 0x3f] : '=';
      *o++ = '=';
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
  const std::string_view body = text.substr(0, text.size() - padding);
  std::string out;
  bool ok = true;
  const size_t size = text.size() / 4 * 3 - padding;
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    size_t i = 0;
    for (; i + 4 <= body.size(); i += 4) {
      const int a = ValueOf(body[i]), b = ValueOf(body[i + 1]), c = ValueOf(body[i + 2]),
                d = ValueOf(body[i + 3]);
      if ((a | b | c | d) < 0) {
        ok = false;
        return size_t{0};
      }
      const uint32_t v = static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 |
                         static_cast<uint32_t>(c) << 6 | static_cast<uint32_t>(d);
      *p++ = static_cast<char>(v >> 16);
      *p++ = static_cast<char>(v >> 8);
      *p++ = static_cast<char>(v);
    }
    // The last group: four characters less its padding ("=" elsewhere was refused above as a byte
    // outside the alphabet).
    if (const size_t left = body.size() - i; left > 0) {
      const int a = ValueOf(body[i]), b = ValueOf(body[i + 1]), c = left == 3 ? ValueOf(body[i + 2]) : 0;
      if ((a | b | c) < 0) {
        ok = false;
        return size_t{0};
      }
      const uint32_t v =
          static_cast<uint32_t>(a) << 18 | static_cast<uint32_t>(b) << 12 | static_cast<uint32_t>(c) << 6;
      *p++ = static_cast<char>(v >> 16);
      if (left == 3) *p++ = static_cast<char>(v >> 8);
    }
    return size;
  });
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace corvantis::text
