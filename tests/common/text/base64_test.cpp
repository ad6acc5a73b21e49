#include "common/text/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#ifndef _WIN32
#include <openssl/evp.h>
#endif

namespace corvantis::text {
namespace {

using namespace std::string_literals;

// The test vectors of the base64 standard, and bytes that use every high bit and both "+" and "/".
TEST(Base64Test, KnownVectors) {
  struct Case {
    std::string bytes, text;
  };
  for (
      const Case& c : std::vector<Case>{
          {"", ""},
          {"f", "Zg=="},
          {"fo", "Zm8="},
          {"foo", "Zm9v"},
          {"foob", "Zm9vYg=="},
          {"fooba", "Zm9vYmE="},
          {"foobar", "Zm9vYmFy"},
          {"\0"s, "AA=="},
          {"\xfb\xff", "+/8="},
          {"\xff\xff\xff", "////"},
          {"\x00\x10\x83\x10\x51\x87\x20\x92\x8b\x30\xd3\x8f\x41\x14\x93\x51\x55\x97\x61\x96\x9b\x71\xd7\x9f"
           "\x82\x18\xa3\x92\x59\xa7\xa2\x9a\xab\xb2\xdb\xaf\xc3\x1c\xb3\xd3\x5d\xb7\xe3\x9e\xbb\xf3\xdf\xbf"s,
           "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"},
      }) {
    const std::string& bytes = c.bytes;
    EXPECT_EQ(EncodeBase64(bytes), c.text) << c.text;
    auto decoded = DecodeBase64(c.text);
    ASSERT_TRUE(decoded.has_value()) << c.text;
    EXPECT_EQ(*decoded, bytes) << c.text;
  }
}

TEST(Base64Test, TextsThatAreNotBase64AreRefused) {
  for (const std::string& text : std::vector<std::string>{
           "Zg",          // no padding
           "Zg=",         // length not a multiple of four
           "Zm9vY",       // a character too many
           "Zg===",       // three "="
           "====",        // padding only
           "A===",        // one character cannot hold a byte
           "Z=g=",        // "=" inside the text
           "=Zg=",        // "=" first
           "Zm9v\nYmFy",  // a line break
           "Zm9v YmFy",   // a blank
           "Zm9vYmF\t",   // a tab
           "-_8=",        // the URL alphabet
           "Zm9\x80",     // a byte above ASCII
           "Zm9\0"s,
       }) {
    EXPECT_FALSE(DecodeBase64(text).has_value()) << text;
  }
}

// The bits past the last whole byte are not looked at, as the standard decoders do.
TEST(Base64Test, BitsPastTheLastByteAreIgnored) {
  EXPECT_EQ(DecodeBase64("QR=="), std::optional<std::string>("A"));
  EXPECT_EQ(DecodeBase64("QUJ="), std::optional<std::string>("AB"));
}

// Bytes from a fixed-seed generator, so that a failure can be reproduced.
std::string RandomBytes(std::mt19937& gen, size_t size) {
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(byte(gen));
  return out;
}

TEST(Base64Test, PiecesEncodeAsOneText) {
  std::mt19937 gen(7);
  const std::string data = RandomBytes(gen, 1000);
  const std::string whole = EncodeBase64(data);
  for (size_t piece : {1u, 2u, 3u, 4u, 5u, 7u, 64u, 999u}) {
    std::string out = "prefix:";
    Base64Encoder encoder(out);
    for (size_t at = 0; at < data.size(); at += piece)
      encoder.Append(std::string_view(data).substr(at, piece));
    encoder.Finish();
    EXPECT_EQ(out, "prefix:" + whole) << piece;
    // Finished, the encoder starts a new text.
    encoder.Append("foo");
    encoder.Append("b");
    encoder.Finish();
    EXPECT_EQ(out, "prefix:" + whole + "Zm9vYg==") << piece;
  }
}

TEST(Base64Test, EveryLengthRoundTrips) {
  std::mt19937 gen(11);
  for (size_t size = 0; size < 200; ++size) {
    const std::string data = RandomBytes(gen, size);
    const std::string text = EncodeBase64(data);
    EXPECT_EQ(text.size(), (size + 2) / 3 * 4) << size;
    EXPECT_EQ(DecodeBase64(text), std::optional<std::string>(data)) << size;
  }
}

#ifndef _WIN32
// The TLS library's encoder and decoder as the reference: the same text for every length, and the same
// bytes for every text the reference reads and ours accepts.
TEST(Base64Test, AgreesWithTheReferenceImplementation) {
  std::mt19937 gen(13);
  for (size_t size = 0; size < 300; ++size) {
    const std::string data = RandomBytes(gen, size);
    std::string reference(4 * ((size + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(reference.data()),
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(size));
    reference.resize(static_cast<size_t>(n));
    const std::string ours = EncodeBase64(data);
    ASSERT_EQ(ours, reference) << size;

    // The reference decodes whole groups and reports the padding as zero bytes at the end.
    std::string bytes(ours.size() / 4 * 3, '\0');
    const int m =
        EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                        reinterpret_cast<const unsigned char*>(ours.data()), static_cast<int>(ours.size()));
    ASSERT_EQ(static_cast<size_t>(m), bytes.size()) << size;
    bytes.resize(size);
    EXPECT_EQ(DecodeBase64(ours), std::optional<std::string>(bytes)) << size;
  }
}
#endif

}  // namespace
}  // namespace corvantis::text
