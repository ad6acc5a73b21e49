#include "tessary/overlord/md5.h"

#include <openssl/evp.h>

#include <new>

namespace corvantis::overlord {

struct Md5::Impl {
  EVP_MD_CTX* ctx;
};

Md5::Md5() : impl_(new Impl{EVP_MD_CTX_new()}) {
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_md5(), nullptr) != 1) throw std::bad_alloc();
}

Md5::~Md5() {
  EVP_MD_CTX_free(impl_->ctx);
  delete impl_;
}

void Md5::Update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

std::string Md5::HexDigest() {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(impl_->ctx, sum, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 0xf];
  }
  return out;
}

}  // namespace corvantis::overlord
