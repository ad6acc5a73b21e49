// libFuzzer target: the check-in reply decoder, on arbitrary reply bodies. A reply that decodes, saved
// as a registration the way the registrar saves it, must read back as the same registration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tessary/registrar/registration.h"

using namespace corvantis::tessary::registrar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  auto reply = DecodeCheckinResponse(body);
  if (!reply) return 0;
  Registration registration;
  static_cast<CheckinResponse&>(registration) = *reply;
  registration.Auth = "token";
  registration.SystemId = "system";
  registration.AccountId = "account";
  (void)registration.IsExpired();
  (void)registration.String();
  auto saved = EncodeRegistration(registration);
  if (!saved) return 0;
  auto read = DecodeRegistration(*saved);
  if (!read) std::abort();
  auto resaved = EncodeRegistration(*read);
  if (!resaved || *resaved != *saved) std::abort();
  return 0;
}
