// MD5, the digest the system checks module archives with and derives its system identifier from: one
// interface, with the TLS library's digest behind it on Linux and the system's cryptography API (BCrypt)
// on Windows. The hexadecimal text of a digest is made here and nowhere else.
//
//   digest::Md5 md5;                        // incremental: a download is hashed as it arrives
//   md5.Update(piece); ...
//   std::string hex = md5.HexDigest();      // 32 lower-case hexadecimal digits
//   digest::Md5Hex(bytes);                  // one shot
//
// An Md5 object belongs to the one task that feeds it. The platform's algorithm is looked up once per
// process and kept for its life, so an exchange still running at process exit is safe. Neither library
// can refuse MD5 on a system this agent supports; if one does, the constructor throws
// std::runtime_error (a panic in a task: the digest is not a result that can be wrong quietly).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace corvantis::digest {

class Md5 {
 public:
  static constexpr size_t kSize = 16;

  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  // Adds `data` to what is digested.
  void Update(std::string_view data);
  // The digest of everything given so far. Call once, Sum or HexDigest; Update may not follow.
  std::array<unsigned char, kSize> Sum();
  // The digest as 32 lower-case hexadecimal digits.
  std::string HexDigest();

 private:
  struct Impl;
  Impl* impl_;
};

// The MD5 of `data` as 32 lower-case hexadecimal digits.
std::string Md5Hex(std::string_view data);

}  // namespace corvantis::digest
