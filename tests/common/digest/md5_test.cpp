#include "common/digest/md5.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvantis::digest {
namespace {

// The test suite of the MD5 standard, plus bytes of every value: one shot, incremental, and as bytes.
TEST(Md5Test, KnownDigests) {
  std::string allBytes;
  for (int b = 0; b < 256; ++b) allBytes += static_cast<char>(b);
  struct Case {
    std::string data, hex;
  };
  for (const Case& c : std::vector<Case>{
           {"", "d41d8cd98f00b204e9800998ecf8427e"},
           {"a", "0cc175b9c0f1b6a831c399e269772661"},
           {"abc", "900150983cd24fb0d6963f7d28e17f72"},
           {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
           {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
           {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
            "d174ab98d277d9f5a5611c2c9f419d9f"},
           {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
            "57edf4a22be3c955ac49da2e2107b67a"},
           {allBytes, "e2c865db4162bed963bfaa9ef6ac18f0"},
       }) {
    EXPECT_EQ(Md5Hex(c.data), c.hex) << c.data;
    Md5 halves;
    halves.Update(std::string_view(c.data).substr(0, c.data.size() / 2));
    halves.Update(std::string_view(c.data).substr(c.data.size() / 2));
    const auto sum = halves.Sum();
    std::string hex;
    for (const unsigned char b : sum) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 0xf];
    EXPECT_EQ(hex, c.hex) << c.data;
  }
}

// The digest does not depend on how the data is cut into pieces (block boundaries of 64 bytes fall
// inside, at the start and at the end of pieces): a million "a", the test suite's long vector.
TEST(Md5Test, PiecesOfAnySizeGiveTheSameDigest) {
  const std::string data(1000000, 'a');
  for (size_t piece :
       {size_t{1}, size_t{55}, size_t{63}, size_t{64}, size_t{65}, size_t{4096}, data.size()}) {
    Md5 md5;
    for (size_t at = 0; at < data.size(); at += piece) md5.Update(std::string_view(data).substr(at, piece));
    EXPECT_EQ(md5.HexDigest(), "7707d6ae4e027c70eea2a935c2296f21") << piece;
  }
}

}  // namespace
}  // namespace corvantis::digest
