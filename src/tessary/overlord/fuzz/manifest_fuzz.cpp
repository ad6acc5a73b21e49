// libFuzzer target: the module manifest decoder. A manifest that decodes must show itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tessary/overlord/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto manifest = corvantis::tessary::overlord::DecodeModuleManifest(text)) (void)manifest->String();
  return 0;
}
