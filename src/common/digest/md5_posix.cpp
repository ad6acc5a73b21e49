// MD5 through the TLS library's EVP interface. The algorithm is fetched once and kept: a fetch per digest
// would search the provider's tables every time. The fetch loads the library's default provider into
// the process for good: about 1.8 MiB more of the library's pages resident and 0.14 MiB of heap,
// measured with a plain-http intake (the direct MD5_* calls loaded none of it); an agent that speaks https
// has it loaded for TLS anyway.
#include "common/digest/md5.h"

#include <openssl/evp.h>

#include <stdexcept>

namespace corvantis::digest {

namespace {

const EVP_MD* Algorithm() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  if (md == nullptr) throw std::runtime_error("MD5 is not available from the TLS library");
  return md;
}

}  // namespace

struct Md5::Impl {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Md5::Md5() : impl_(new Impl) {
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, Algorithm(), nullptr) != 1) {
    delete impl_;
    throw std::runtime_error("MD5 is not available from the TLS library");
  }
}

Md5::~Md5() { delete impl_; }

void Md5::Update(std::string_view data) { EVP_DigestUpdate(impl_->ctx, data.data(), data.size()); }

std::array<unsigned char, Md5::kSize> Md5::Sum() {
  std::array<unsigned char, kSize> sum{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(impl_->ctx, sum.data(), &size);
  return sum;
}

}  // namespace corvantis::digest
