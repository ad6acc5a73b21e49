#include "tessary/overlord/tgz.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "common/platform/paths.h"

namespace corvantis::overlord {

namespace {

constexpr size_t kBlock = 512;
constexpr size_t kInputChunk = 64 * 1024;

Error unexpectedEof() { return Error("unexpected EOF"); }
Error invalidHeader() { return Error("tar: invalid header"); }

}  // namespace

std::expected<size_t, Error> MemoryByteReader::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

// ---- gzip ----

class GzipReader::Impl {
 public:
  explicit Impl(ByteReader& src);
  ~Impl();

  Status Start();
  std::expected<size_t, Error> Read(std::span<char> buf);

 private:
  // One inflate step into `out`; how many bytes it produced (0 at the end of the last member).
  std::expected<size_t, Error> inflateInto(std::span<char> out);
  Status refill();
  Error zlibError(int ret) const;

  ByteReader& src_;
  z_stream zs_{};
  gz_header head_{};
  bool initialised_ = false;
  bool srcEnded_ = false;
  bool memberEnded_ = false;
  std::vector<unsigned char> in_;
  // Bytes that Start decompressed while looking for the end of the header.
  std::vector<char> pending_;
  size_t pendingPos_ = 0;
  // A content error that Start met after the header; reported once the pending bytes are read.
  std::optional<Error> deferred_;
};

GzipReader::GzipReader(ByteReader& src) : impl_(std::make_unique<Impl>(src)) {}
GzipReader::~GzipReader() = default;
Status GzipReader::Start() { return impl_->Start(); }
std::expected<size_t, Error> GzipReader::Read(std::span<char> buf) { return impl_->Read(buf); }

Error GzipReader::Impl::zlibError(int ret) const {
  if (ret == Z_MEM_ERROR) return Error("gzip: out of memory");
  return Error(std::string("gzip: ") + (zs_.msg != nullptr ? zs_.msg : "invalid data"));
}

GzipReader::Impl::Impl(ByteReader& src) : src_(src), in_(kInputChunk) {}

GzipReader::Impl::~Impl() {
  if (initialised_) inflateEnd(&zs_);
}

Status GzipReader::Impl::refill() {
  auto n = src_.Read(std::span<char>(reinterpret_cast<char*>(in_.data()), in_.size()));
  if (!n) return Fail(n.error());
  if (*n == 0) srcEnded_ = true;
  zs_.next_in = in_.data();
  zs_.avail_in = static_cast<uInt>(*n);
  return {};
}

Status GzipReader::Impl::Start() {
  // 16 + the window size: a gzip wrapper is required and its trailer is checked.
  if (inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) return Fail("gzip: cannot initialise decompression");
  initialised_ = true;
  if (inflateGetHeader(&zs_, &head_) != Z_OK) return Fail("gzip: cannot initialise decompression");
  pending_.resize(kInputChunk);
  size_t produced = 0;
  while (head_.done != 1) {
    if (zs_.avail_in == 0) {
      if (auto r = refill(); !r) return r;
      if (srcEnded_) return Fail(unexpectedEof());
    }
    zs_.next_out = reinterpret_cast<Bytef*>(pending_.data() + produced);
    zs_.avail_out = static_cast<uInt>(pending_.size() - produced);
    int ret = inflate(&zs_, Z_NO_FLUSH);
    produced = pending_.size() - zs_.avail_out;
    if (ret == Z_STREAM_END) {
      memberEnded_ = true;
    } else if (ret != Z_OK && ret != Z_BUF_ERROR) {
      if (head_.done != 1) return Fail("gzip: invalid header");
      // A small member can be decoded up to a broken trailer in this first step; that error belongs to
      // the content, so it is reported when the reader gets there.
      deferred_ = zlibError(ret);
      break;
    }
    if (head_.done != 1 && zs_.avail_out == 0) return Fail("gzip: invalid header");
  }
  pending_.resize(produced);
  return {};
}

std::expected<size_t, Error> GzipReader::Impl::inflateInto(std::span<char> out) {
  for (;;) {
    if (memberEnded_) {
      // Another member may follow; anything else after a member is an error, the end of input is not.
      if (zs_.avail_in == 0) {
        if (auto r = refill(); !r) return Fail(r.error());
        if (zs_.avail_in == 0) return size_t{0};
      }
      if (inflateReset(&zs_) != Z_OK) return Fail("gzip: cannot restart decompression");
      memberEnded_ = false;
    }
    if (zs_.avail_in == 0 && !srcEnded_) {
      if (auto r = refill(); !r) return Fail(r.error());
    }
    zs_.next_out = reinterpret_cast<Bytef*>(out.data());
    zs_.avail_out = static_cast<uInt>(std::min<size_t>(out.size(), std::numeric_limits<uInt>::max()));
    const uInt before = zs_.avail_out;
    int ret = inflate(&zs_, Z_NO_FLUSH);
    size_t produced = before - zs_.avail_out;
    switch (ret) {
      case Z_STREAM_END:
        memberEnded_ = true;
        if (produced > 0) return produced;
        continue;
      case Z_OK:
        if (produced > 0) return produced;
        continue;
      case Z_BUF_ERROR:
        if (produced > 0) return produced;
        if (zs_.avail_in == 0 && srcEnded_) return Fail(unexpectedEof());
        continue;
      default:
        return Fail(zlibError(ret));
    }
  }
}

std::expected<size_t, Error> GzipReader::Impl::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  if (pendingPos_ < pending_.size()) {
    size_t n = std::min(buf.size(), pending_.size() - pendingPos_);
    std::memcpy(buf.data(), pending_.data() + pendingPos_, n);
    pendingPos_ += n;
    if (pendingPos_ == pending_.size()) {
      pending_.clear();
      pending_.shrink_to_fit();
      pendingPos_ = 0;
    }
    return n;
  }
  if (deferred_) return Fail(*deferred_);
  return inflateInto(buf);
}

// ---- tar ----

namespace {

// A NUL-terminated text field.
std::string_view fieldText(const char* p, size_t n) {
  const void* nul = std::memchr(p, '\0', n);
  return std::string_view(p, nul != nullptr ? static_cast<const char*>(nul) - p : n);
}

// A numeric field: octal digits padded with spaces or NULs, or a base-256 number when the first byte
// has its high bit set. Negative and out-of-range values are refused.
std::optional<std::int64_t> fieldNumber(const char* p, size_t n) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  if (n > 0 && (u[0] & 0x80) != 0) {
    if ((u[0] & 0x40) != 0) return std::nullopt;  // negative
    std::uint64_t v = u[0] & 0x3f;
    for (size_t i = 1; i < n; ++i) {
      if (v > (std::numeric_limits<std::uint64_t>::max() >> 8)) return std::nullopt;
      v = (v << 8) | u[i];
    }
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  size_t b = 0, e = n;
  while (b < e && (p[b] == ' ' || p[b] == '\0')) ++b;
  while (e > b && (p[e - 1] == ' ' || p[e - 1] == '\0')) --e;
  std::int64_t v = 0;
  for (size_t i = b; i < e; ++i) {
    if (p[i] < '0' || p[i] > '7') return std::nullopt;
    if (v > (std::numeric_limits<std::int64_t>::max() >> 3)) return std::nullopt;
    v = (v << 3) | (p[i] - '0');
  }
  return v;
}

std::optional<std::int64_t> decimalNumber(std::string_view s) {
  if (s.empty() || s.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

bool checksumMatches(const std::array<char, kBlock>& blk) {
  auto want = fieldNumber(blk.data() + 148, 8);
  if (!want) return false;
  std::int64_t unsignedSum = 0, signedSum = 0;
  for (size_t i = 0; i < kBlock; ++i) {
    char c = (i >= 148 && i < 156) ? ' ' : blk[i];
    unsignedSum += static_cast<unsigned char>(c);
    signedSum += static_cast<signed char>(c);
  }
  return *want == unsignedSum || *want == signedSum;
}

bool isZeroBlock(const std::array<char, kBlock>& blk) {
  return std::all_of(blk.begin(), blk.end(), [](char c) { return c == '\0'; });
}

// Entry types whose header is the whole entry: whatever their size field says, no content follows.
bool isHeaderOnly(char typeflag) {
  return typeflag == '1' || typeflag == '2' || typeflag == '3' || typeflag == '4' || typeflag == '5' ||
         typeflag == '6';
}

// The entry name a header block gives, with the ustar prefix when there is one.
std::string headerName(const std::array<char, kBlock>& blk) {
  std::string name(fieldText(blk.data(), 100));
  const std::string_view magic(blk.data() + 257, 6), version(blk.data() + 263, 2);
  if (magic == std::string_view("ustar\0", 6) && version == "00") {
    std::string_view prefix = fieldText(blk.data() + 345, 155);
    if (!prefix.empty()) name = std::string(prefix) + "/" + name;
  }
  return name;
}

struct PaxValues {
  std::optional<std::string> path, linkPath;
  std::optional<std::int64_t> size;
};

// Records of the form "<length> <key>=<value>\n", the length counting the whole record.
Status parsePax(std::string_view data, PaxValues& into) {
  const Error bad("tar: invalid pax record");
  while (!data.empty()) {
    size_t sp = data.find(' ');
    if (sp == std::string_view::npos) return Fail(bad);
    auto len = decimalNumber(data.substr(0, sp));
    if (!len || *len <= static_cast<std::int64_t>(sp) + 1 || *len > static_cast<std::int64_t>(data.size())) {
      return Fail(bad);
    }
    std::string_view rec = data.substr(sp + 1, static_cast<size_t>(*len) - sp - 1);
    data.remove_prefix(static_cast<size_t>(*len));
    if (rec.empty() || rec.back() != '\n') return Fail(bad);
    rec.remove_suffix(1);
    size_t eq = rec.find('=');
    if (eq == std::string_view::npos || eq == 0) return Fail(bad);
    std::string_view key = rec.substr(0, eq), value = rec.substr(eq + 1);
    if (key == "path" || key == "linkpath") {
      if (value.find('\0') != std::string_view::npos) return Fail(bad);
      (key == "path" ? into.path : into.linkPath) = std::string(value);
    } else if (key == "size") {
      auto n = decimalNumber(value);
      if (!n) return Fail(bad);
      into.size = *n;
    }
  }
  return {};
}

}  // namespace

Status TarReader::readFull(std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = src_.Read(buf.subspan(got));
    if (!n) return Fail(n.error());
    if (*n == 0) return Fail(unexpectedEof());
    got += *n;
  }
  return {};
}

Status TarReader::skip(std::int64_t n) {
  std::array<char, 16 * 1024> scratch;
  while (n > 0) {
    size_t step = static_cast<size_t>(std::min<std::int64_t>(n, scratch.size()));
    if (auto r = readFull(std::span<char>(scratch.data(), step)); !r) return r;
    n -= static_cast<std::int64_t>(step);
  }
  return {};
}

std::expected<std::string, Error> TarReader::readExtension(std::int64_t size) {
  if (size > kMaxExtensionSize) return Fail("tar: extended header too large");
  std::string data(static_cast<size_t>(size), '\0');
  if (auto r = readFull(data); !r) return Fail(r.error());
  if (auto r = skip((kBlock - static_cast<size_t>(size) % kBlock) % kBlock); !r) return Fail(r.error());
  return data;
}

std::expected<std::optional<TarEntry>, Error> TarReader::Next() {
  if (ended_) return std::nullopt;
  if (auto r = skip(remaining_); !r) return Fail(r.error());
  if (auto r = skip(padding_); !r) return Fail(r.error());
  remaining_ = padding_ = 0;

  for (;;) {
    std::array<char, kBlock> blk;
    auto first = src_.Read(std::span<char>(blk.data(), blk.size()));
    if (!first) return Fail(first.error());
    if (*first == 0) {
      if (pending_.any) return Fail(unexpectedEof());
      ended_ = true;
      return std::nullopt;
    }
    if (*first < kBlock) {
      if (auto r = readFull(std::span<char>(blk.data() + *first, kBlock - *first)); !r)
        return Fail(r.error());
    }
    if (isZeroBlock(blk)) {
      if (pending_.any) return Fail(invalidHeader());
      // One end block may be followed by the end of the stream or by a second one; nothing else.
      auto n = src_.Read(std::span<char>(blk.data(), blk.size()));
      if (!n) return Fail(n.error());
      if (*n > 0 && *n < kBlock) {
        if (auto r = readFull(std::span<char>(blk.data() + *n, kBlock - *n)); !r) return Fail(r.error());
      }
      if (*n > 0 && !isZeroBlock(blk)) return Fail(invalidHeader());
      ended_ = true;
      return std::nullopt;
    }
    if (!checksumMatches(blk)) return Fail(invalidHeader());
    auto size = fieldNumber(blk.data() + 124, 12);
    if (!size) return Fail(invalidHeader());
    const char typeflag = blk[156];

    switch (typeflag) {
      case 'x':
      case 'g': {
        auto data = readExtension(*size);
        if (!data) return Fail(data.error());
        PaxValues vals;
        if (auto r = parsePax(*data, vals); !r) return Fail(r.error());
        if (typeflag == 'g') {
          // Its content and padding are consumed; records read before it stay for the next entry.
          return TarEntry{.name = headerName(blk), .linkName = "", .typeflag = 'g', .size = 0};
        }
        if (vals.path) pending_.paxPath = vals.path;
        if (vals.linkPath) pending_.paxLinkPath = vals.linkPath;
        if (vals.size) pending_.paxSize = vals.size;
        pending_.any = true;
        continue;
      }
      case 'L':
      case 'K': {
        auto data = readExtension(*size);
        if (!data) return Fail(data.error());
        (typeflag == 'L' ? pending_.longName : pending_.longLink) =
            std::string(fieldText(data->data(), data->size()));
        pending_.any = true;
        continue;
      }
      default:
        break;
    }

    TarEntry e;
    e.typeflag = typeflag;
    e.name = headerName(blk);
    e.linkName = std::string(fieldText(blk.data() + 157, 100));
    std::int64_t entrySize = *size;
    if (pending_.longName) e.name = *pending_.longName;
    if (pending_.longLink) e.linkName = *pending_.longLink;
    if (pending_.paxPath) e.name = *pending_.paxPath;
    if (pending_.paxLinkPath) e.linkName = *pending_.paxLinkPath;
    if (pending_.paxSize) entrySize = *pending_.paxSize;
    pending_ = {};

    e.size = isHeaderOnly(typeflag) ? 0 : entrySize;
    remaining_ = e.size;
    padding_ = static_cast<std::int64_t>((kBlock - static_cast<std::uint64_t>(e.size) % kBlock) % kBlock);
    return e;
  }
}

std::expected<size_t, Error> TarReader::Read(std::span<char> buf) {
  if (remaining_ == 0 || buf.empty()) return size_t{0};
  size_t want =
      static_cast<size_t>(std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(buf.size())));
  auto n = src_.Read(buf.first(want));
  if (!n) return Fail(n.error());
  if (*n == 0) return Fail(unexpectedEof());
  remaining_ -= static_cast<std::int64_t>(*n);
  return *n;
}

std::optional<std::string> ExtractionTarget(std::string_view dir, std::string_view entryName) {
  if (platform::IsAbsPath(entryName)) return std::nullopt;
  std::string target = platform::JoinPath(dir, entryName);
  if (!platform::IsStrictlyWithin(dir, target)) return std::nullopt;
  return target;
}

}  // namespace corvantis::overlord
