// Builds tar and gzip bytes in tests, field by field, so a test can make any archive: well-formed ones in
// the formats the reader accepts and deliberately broken ones.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace corvantis::tessary::overlord::testing {

// One header block with its fields; the checksum is filled in unless `badChecksum`.
struct TarHeader {
  std::string name{};
  char typeflag = '0';
  std::int64_t size = -1;  // -1: the size of the content given to Add
  std::string linkName{};
  std::string prefix{};         // ustar name prefix
  std::string magic = "ustar";  // "ustar" (with version "00"), "gnu" ("ustar  "), or "" for old style
  unsigned mode = 0644;
  std::string rawSize{};  // when set, written into the size field as is (12 bytes at most)
  bool base256Size = false;
  bool badChecksum = false;
};

class TarBuilder {
 public:
  // A header and its content, padded to whole blocks.
  TarBuilder& Add(const TarHeader& h, std::string_view content = "");
  TarBuilder& File(const std::string& name, std::string_view content) {
    return Add(TarHeader{.name = name}, content);
  }
  TarBuilder& Dir(const std::string& name) { return Add(TarHeader{.name = name, .typeflag = '5'}); }
  // A pax "x" (or "g") record block for the next entry, from key=value pairs.
  TarBuilder& Pax(const std::vector<std::pair<std::string, std::string>>& records, char typeflag = 'x');
  // Raw bytes, for broken archives.
  TarBuilder& Raw(std::string_view bytes) {
    data_ += bytes;
    return *this;
  }
  // The two end blocks.
  TarBuilder& End();
  const std::string& Bytes() const { return data_; }

 private:
  std::string data_;
};

// One pax record with its length prefix.
std::string PaxRecord(std::string_view key, std::string_view value);
// The bytes gzip-compressed as one member.
std::string Gzip(std::string_view data);

}  // namespace corvantis::tessary::overlord::testing
