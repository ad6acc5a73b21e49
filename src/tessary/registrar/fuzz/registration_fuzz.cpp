// libFuzzer target: the registration file decoder, on arbitrary file contents. A registration that
// decodes must show itself and survive being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tessary/registrar/registration.h"

using namespace corvantis::tessary::registrar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto registration = DecodeRegistration(text);
  if (!registration) return 0;
  (void)registration->IsExpired();
  (void)registration->String();
  auto saved = EncodeRegistration(*registration);
  if (!saved) return 0;
  auto read = DecodeRegistration(*saved);
  if (!read) std::abort();
  auto resaved = EncodeRegistration(*read);
  if (!resaved || *resaved != *saved) std::abort();
  return 0;
}
