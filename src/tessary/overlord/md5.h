// A streaming MD5 digest for verifying module archives. One object per digest, used by one task.
#pragma once

#include <string>
#include <string_view>

namespace corvantis::tessary::overlord {

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void Update(std::string_view data);
  // The digest of everything given so far as 32 lower-case hexadecimal digits. Call once.
  std::string HexDigest();

 private:
  struct Impl;
  Impl* impl_;
};

}  // namespace corvantis::tessary::overlord
