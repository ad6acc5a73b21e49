// libFuzzer target for module archive reading: a gzip stream (input starting with the gzip magic) or a
// bare tar stream (anything else) is read to its end, every entry's content is drained, and every entry
// name is checked to land inside the extraction directory or be refused.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tessary/overlord/tgz.h"

namespace {

using corvantis::tessary::overlord::ByteReader;
using corvantis::tessary::overlord::ExtractionTarget;
using corvantis::tessary::overlord::GzipReader;
using corvantis::tessary::overlord::MemoryByteReader;
using corvantis::tessary::overlord::TarReader;

constexpr std::string_view kDir = "/store/modules/m/1.0/extracted";

void readTar(ByteReader& src) {
  TarReader tar(src);
  char buf[4096];
  for (;;) {
    auto next = tar.Next();
    if (!next || !next->has_value()) return;
    const auto& entry = **next;
    if (auto target = ExtractionTarget(kDir, entry.name)) {
      if (target->size() <= kDir.size() + 1 || target->compare(0, kDir.size(), kDir) != 0 ||
          (*target)[kDir.size()] != '/' || target->find("/../") != std::string::npos ||
          target->ends_with("/..")) {
        std::abort();
      }
    }
    // Drain half of the entries and leave the other half for Next to skip.
    if (entry.name.size() % 2 == 0) {
      for (;;) {
        auto n = tar.Read(buf);
        if (!n || *n == 0) break;
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  MemoryByteReader raw(input);
  if (input.size() >= 2 && static_cast<unsigned char>(input[0]) == 0x1f &&
      static_cast<unsigned char>(input[1]) == 0x8b) {
    GzipReader gz(raw);
    if (gz.Start()) readTar(gz);
  } else {
    readTar(raw);
  }
  return 0;
}
