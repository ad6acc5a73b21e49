#include "archive_builder.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace corvantis::tessary::overlord::testing {

namespace {

void putText(std::string& blk, size_t off, size_t len, std::string_view s) {
  std::memcpy(blk.data() + off, s.data(), std::min(len, s.size()));
}

void putOctal(std::string& blk, size_t off, size_t len, std::uint64_t v) {
  putText(blk, off, len, fmt::format("{:0{}o}", v, len - 1));
}

void pad(std::string& data) { data.append((512 - data.size() % 512) % 512, '\0'); }

}  // namespace

TarBuilder& TarBuilder::Add(const TarHeader& h, std::string_view content) {
  std::string blk(512, '\0');
  putText(blk, 0, 100, h.name);
  putOctal(blk, 100, 8, h.mode);
  putOctal(blk, 108, 8, 0);
  putOctal(blk, 116, 8, 0);
  const std::int64_t size = h.size >= 0 ? h.size : static_cast<std::int64_t>(content.size());
  if (!h.rawSize.empty()) {
    putText(blk, 124, 12, h.rawSize);
  } else if (h.base256Size) {
    blk[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i)
      blk[135 - i] = static_cast<char>((static_cast<std::uint64_t>(size) >> (8 * i)) & 0xff);
  } else {
    putOctal(blk, 124, 12, static_cast<std::uint64_t>(size));
  }
  putOctal(blk, 136, 12, 1700000000);
  blk[156] = h.typeflag;
  putText(blk, 157, 100, h.linkName);
  if (h.magic == "ustar") {
    putText(blk, 257, 6, std::string_view("ustar\0", 6));
    putText(blk, 263, 2, "00");
    putText(blk, 345, 155, h.prefix);
  } else if (h.magic == "gnu") {
    putText(blk, 257, 8, std::string_view("ustar  \0", 8));
  }
  std::memset(blk.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : blk) sum += c;
  if (h.badChecksum) sum += 1;
  putText(blk, 148, 8, fmt::format("{:06o}", sum));
  blk[154] = '\0';
  data_ += blk;
  data_ += content;
  pad(data_);
  return *this;
}

std::string PaxRecord(std::string_view key, std::string_view value) {
  // The length counts its own digits, so find the fixed point.
  size_t body = key.size() + value.size() + 3;  // " ", "=", "\n"
  size_t len = body + 1;
  while (std::to_string(len).size() + body != len) len = std::to_string(len).size() + body;
  return fmt::format("{} {}={}\n", len, key, value);
}

TarBuilder& TarBuilder::Pax(const std::vector<std::pair<std::string, std::string>>& records, char typeflag) {
  std::string body;
  for (const auto& [k, v] : records) body += PaxRecord(k, v);
  return Add(TarHeader{.name = "PaxHeaders/x", .typeflag = typeflag}, body);
}

TarBuilder& TarBuilder::End() {
  data_.append(1024, '\0');
  return *this;
}

std::string Gzip(std::string_view data) {
  z_stream zs{};
  if (deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("deflateInit2");
  }
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())) + 64, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) throw std::runtime_error("deflate");
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

}  // namespace corvantis::tessary::overlord::testing
