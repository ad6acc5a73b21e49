#include "tessary/overlord/md5.h"

// OpenSSL's own MD5 functions, not the EVP interface: EVP_DigestInit_ex fetches the algorithm through
// the provider machinery, which on first use loads the default provider and its tables into the
// process for good (about 0.45 MiB of memory the agent would carry for its whole life, to check an
// archive now and then), and fetches again on every digest. The direct functions are the same
// assembler code without any of that. They are marked deprecated since OpenSSL 3.0 but still shipped.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/md5.h>

namespace corvantis::tessary::overlord {

struct Md5::Impl {
  MD5_CTX ctx;
};

Md5::Md5() : impl_(new Impl) { MD5_Init(&impl_->ctx); }

Md5::~Md5() { delete impl_; }

void Md5::Update(std::string_view data) { MD5_Update(&impl_->ctx, data.data(), data.size()); }

std::string Md5::HexDigest() {
  unsigned char sum[MD5_DIGEST_LENGTH];
  MD5_Final(sum, &impl_->ctx);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * MD5_DIGEST_LENGTH);
  for (const unsigned char byte : sum) {
    out += kHex[byte >> 4];
    out += kHex[byte & 0xf];
  }
  return out;
}

}  // namespace corvantis::tessary::overlord
