// MD5 through the system's cryptography API (BCrypt). The algorithm provider is opened once and kept for
// the life of the process; each digest is a hash object of its own on it.
#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <algorithm>
#include <stdexcept>

#include "common/digest/md5.h"

namespace corvantis::digest {

namespace {

bool Ok(NTSTATUS status) { return status >= 0; }

BCRYPT_ALG_HANDLE Algorithm() {
  static const BCRYPT_ALG_HANDLE alg = [] {
    BCRYPT_ALG_HANDLE h = nullptr;
    return Ok(BCryptOpenAlgorithmProvider(&h, BCRYPT_MD5_ALGORITHM, nullptr, 0)) ? h : nullptr;
  }();
  if (alg == nullptr) throw std::runtime_error("MD5 is not available from the system");
  return alg;
}

}  // namespace

struct Md5::Impl {
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~Impl() {
    if (hash != nullptr) BCryptDestroyHash(hash);
  }
};

Md5::Md5() : impl_(new Impl) {
  // With no buffer of ours, the system keeps the hash object's memory itself (Windows 7 and later).
  if (!Ok(BCryptCreateHash(Algorithm(), &impl_->hash, nullptr, 0, nullptr, 0, 0))) {
    delete impl_;
    throw std::runtime_error("MD5 is not available from the system");
  }
}

Md5::~Md5() { delete impl_; }

void Md5::Update(std::string_view data) {
  // BCryptHashData takes a ULONG length: large pieces go in parts.
  while (!data.empty()) {
    const ULONG n = static_cast<ULONG>(std::min<size_t>(data.size(), 1u << 30));
    BCryptHashData(impl_->hash, reinterpret_cast<PUCHAR>(const_cast<char*>(data.data())), n, 0);
    data.remove_prefix(n);
  }
}

std::array<unsigned char, Md5::kSize> Md5::Sum() {
  std::array<unsigned char, kSize> sum{};
  BCryptFinishHash(impl_->hash, sum.data(), static_cast<ULONG>(sum.size()), 0);
  return sum;
}

}  // namespace corvantis::digest
