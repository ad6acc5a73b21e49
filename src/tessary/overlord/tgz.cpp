#include "tessary/overlord/tgz.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "common/platform/paths.h"
#include "common/text/text.h"
#include "tessary/overlord/tar_format.h"

namespace corvantis::tessary::overlord {

namespace {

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

using Block = std::array<char, tar::kBlockSize>;

// What a space- or NUL-padded numeric field is trimmed of.
constexpr std::string_view kNumberPadding(" \0", 2);

std::string_view field(std::span<const char> blk, tar::Field f) {
  return std::string_view(blk.data() + f.offset, f.length);
}

// A NUL-terminated text field.
std::string_view fieldText(std::string_view f) { return f.substr(0, f.find('\0')); }

// A numeric field: octal digits padded with spaces or NULs, or a base-256 number when the first byte
// has its high bit set. Negative and out-of-range values are refused.
std::optional<std::int64_t> fieldNumber(std::string_view f) {
  const auto* u = reinterpret_cast<const unsigned char*>(f.data());
  const size_t n = f.size();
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
  std::int64_t v = 0;
  for (char c : text::Trim(f, kNumberPadding)) {
    if (c < '0' || c > '7') return std::nullopt;
    if (v > (std::numeric_limits<std::int64_t>::max() >> 3)) return std::nullopt;
    v = (v << 3) | (c - '0');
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

bool checksumMatches(std::span<const char> blk) {
  auto want = fieldNumber(field(blk, tar::kChecksum));
  if (!want) return false;
  const size_t sumFrom = tar::kChecksum.offset, sumTo = tar::kChecksum.offset + tar::kChecksum.length;
  std::int64_t unsignedSum = 0, signedSum = 0;
  for (size_t i = 0; i < blk.size(); ++i) {
    char c = (i >= sumFrom && i < sumTo) ? ' ' : blk[i];
    unsignedSum += static_cast<unsigned char>(c);
    signedSum += static_cast<signed char>(c);
  }
  return *want == unsignedSum || *want == signedSum;
}

bool isZeroBlock(std::span<const char> blk) {
  return std::all_of(blk.begin(), blk.end(), [](char c) { return c == '\0'; });
}

// Entry types whose header is the whole entry: whatever their size field says, no content follows.
bool isHeaderOnly(char typeflag) {
  switch (typeflag) {
    case tar::kTypeHardLink:
    case tar::kTypeSymlink:
    case tar::kTypeCharDevice:
    case tar::kTypeBlockDevice:
    case tar::kTypeDirectory:
    case tar::kTypeFifo:
      return true;
    default:
      return false;
  }
}

// Bytes of padding after `size` bytes of content, up to the next block.
std::int64_t paddingAfter(std::int64_t size) {
  return static_cast<std::int64_t>((tar::kBlockSize - static_cast<std::uint64_t>(size) % tar::kBlockSize) %
                                   tar::kBlockSize);
}

// The entry name a header block gives, with the ustar prefix when there is one.
std::string headerName(std::span<const char> blk) {
  std::string name(fieldText(field(blk, tar::kName)));
  if (field(blk, tar::kMagic) == tar::kUstarMagic && field(blk, tar::kVersion) == tar::kUstarVersion) {
    std::string_view prefix = fieldText(field(blk, tar::kPrefix));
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

// `e` with the place in the archive it concerns: the header's byte offset, and the entry's name when
// its header could be read.
Error located(const Error& e, std::int64_t offset, const std::optional<std::string>& entryName) {
  if (!entryName) return Error(fmt::format("{} at offset {}", e.text(), offset), e.kind());
  return Error(fmt::format("{} in entry \"{}\" at offset {}", e.text(), *entryName, offset), e.kind());
}

}  // namespace

std::expected<size_t, Error> TarReader::readSome(std::span<char> buf) {
  auto n = src_.Read(buf);
  if (n) offset_ += static_cast<std::int64_t>(*n);
  return n;
}

Status TarReader::readFull(std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = readSome(buf.subspan(got));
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
  if (auto r = skip(paddingAfter(size)); !r) return Fail(r.error());
  return data;
}

std::expected<bool, Error> TarReader::readHeader(std::span<char> blk) {
  auto first = readSome(blk);
  if (!first) return Fail(first.error());
  if (*first == 0) {
    if (pending_.any) return Fail(unexpectedEof());
    return false;
  }
  if (*first < blk.size()) {
    if (auto r = readFull(blk.subspan(*first)); !r) return Fail(r.error());
  }
  if (!isZeroBlock(blk)) return true;
  if (pending_.any) return Fail(invalidHeader());
  // One end block may be followed by the end of the stream or by a second one; nothing else.
  entryOffset_ = offset_;
  auto n = readSome(blk);
  if (!n) return Fail(n.error());
  if (*n > 0 && *n < blk.size()) {
    if (auto r = readFull(blk.subspan(*n)); !r) return Fail(r.error());
  }
  if (*n > 0 && !isZeroBlock(blk)) return Fail(invalidHeader());
  return false;
}

std::expected<std::optional<TarEntry>, Error> TarReader::takeExtension(char typeflag, std::int64_t size,
                                                                       std::string name) {
  auto data = readExtension(size);
  if (!data) return Fail(data.error());
  if (typeflag == tar::kTypeGnuLongName || typeflag == tar::kTypeGnuLongLink) {
    (typeflag == tar::kTypeGnuLongName ? pending_.longName : pending_.longLink) =
        std::string(fieldText(*data));
    pending_.any = true;
    return std::nullopt;
  }
  PaxValues vals;
  if (auto r = parsePax(*data, vals); !r) return Fail(r.error());
  if (typeflag == tar::kTypePaxGlobal) {
    // Its content and padding are consumed; records read before it stay for the next entry.
    return TarEntry{.name = std::move(name), .linkName = "", .typeflag = typeflag, .size = 0};
  }
  if (vals.path) pending_.paxPath = vals.path;
  if (vals.linkPath) pending_.paxLinkPath = vals.linkPath;
  if (vals.size) pending_.paxSize = vals.size;
  pending_.any = true;
  return std::nullopt;
}

std::expected<std::optional<TarEntry>, Error> TarReader::Next() {
  if (ended_) return std::nullopt;
  // What the caller left of the previous entry belongs to that entry's place in the archive.
  for (std::int64_t left : {remaining_, padding_}) {
    if (auto r = skip(left); !r) return Fail(located(r.error(), entryOffset_, entryName_));
  }
  remaining_ = padding_ = 0;

  for (;;) {
    entryOffset_ = offset_;
    entryName_.reset();
    Block blk;
    auto header = readHeader(blk);
    if (!header) return Fail(located(header.error(), entryOffset_, entryName_));
    if (!*header) {
      ended_ = true;
      return std::nullopt;
    }
    entryName_ = headerName(blk);
    auto size = fieldNumber(field(blk, tar::kSize));
    if (!checksumMatches(blk) || !size) return Fail(located(invalidHeader(), entryOffset_, entryName_));
    const char typeflag = blk[tar::kTypeflag.offset];

    switch (typeflag) {
      case tar::kTypePaxNext:
      case tar::kTypePaxGlobal:
      case tar::kTypeGnuLongName:
      case tar::kTypeGnuLongLink: {
        auto global = takeExtension(typeflag, *size, *entryName_);
        if (!global) return Fail(located(global.error(), entryOffset_, entryName_));
        if (*global) return global;
        continue;
      }
      default:
        return handOut(blk, *size);
    }
  }
}

TarEntry TarReader::handOut(std::span<const char> blk, std::int64_t size) {
  TarEntry e;
  e.typeflag = blk[tar::kTypeflag.offset];
  e.name = *entryName_;
  e.linkName = std::string(fieldText(field(blk, tar::kLinkName)));
  if (pending_.longName) e.name = *pending_.longName;
  if (pending_.longLink) e.linkName = *pending_.longLink;
  if (pending_.paxPath) e.name = *pending_.paxPath;
  if (pending_.paxLinkPath) e.linkName = *pending_.paxLinkPath;
  if (pending_.paxSize) size = *pending_.paxSize;
  pending_ = {};

  e.size = isHeaderOnly(e.typeflag) ? 0 : size;
  remaining_ = e.size;
  padding_ = paddingAfter(e.size);
  // Later errors name the entry as the caller knows it.
  entryName_ = e.name;
  return e;
}

std::expected<size_t, Error> TarReader::Read(std::span<char> buf) {
  if (remaining_ == 0 || buf.empty()) return size_t{0};
  size_t want =
      static_cast<size_t>(std::min<std::int64_t>(remaining_, static_cast<std::int64_t>(buf.size())));
  auto n = readSome(buf.first(want));
  if (!n) return Fail(located(n.error(), entryOffset_, entryName_));
  if (*n == 0) return Fail(located(unexpectedEof(), entryOffset_, entryName_));
  remaining_ -= static_cast<std::int64_t>(*n);
  return *n;
}

std::optional<std::string> ExtractionTarget(std::string_view dir, std::string_view entryName) {
  if (platform::IsAbsPath(entryName)) return std::nullopt;
  std::string target = platform::JoinPath(dir, entryName);
  if (!platform::IsStrictlyWithin(dir, target)) return std::nullopt;
  return target;
}

}  // namespace corvantis::tessary::overlord
