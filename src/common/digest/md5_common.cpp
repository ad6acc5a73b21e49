// What the two implementations share: the hexadecimal text and the one-shot digest.
#include "common/digest/md5.h"
#include "common/text/text.h"

namespace corvantis::digest {

std::string Md5::HexDigest() {
  const auto sum = Sum();
  return text::HexLower(std::string_view(reinterpret_cast<const char*>(sum.data()), sum.size()));
}

std::string Md5Hex(std::string_view data) {
  Md5 md5;
  md5.Update(data);
  return md5.HexDigest();
}

}  // namespace corvantis::digest
