// libFuzzer target: json::Parse, the one reader of outside JSON, and Dump.
//
// Properties:
//  - round trip: a document read is written by Dump as text that reads back to the same value and is
//    written again the same way; that text is strict JSON (no NUL, UTF-8 throughout);
//  - a NUL anywhere in the input is refused;
//  - agreement with nlohmann's own reader (the reference) on texts where the two rules of json::Parse
//    do not apply (the text is ASCII, has no \u escape and no NUL): the same verdict, unless the only
//    fault json::Parse reports is the nesting bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using nlohmann::ordered_json;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = corvantis::json::Parse<ordered_json>(text);
  const auto unordered = corvantis::json::Parse<nlohmann::json>(text);
  if (parsed.has_value() != unordered.has_value()) std::abort();

  if (text.find('\0') != std::string_view::npos && parsed) std::abort();

  bool plain = text.find("\\u") == std::string_view::npos && text.find('\0') == std::string_view::npos;
  for (const char c : text) plain = plain && static_cast<unsigned char>(c) < 0x80;
  if (plain) {
    const bool reference = ordered_json::accept(text.begin(), text.end());
    const bool depthOnly = !parsed && parsed.error().text() == "exceeded max depth";
    if (!depthOnly && reference != parsed.has_value()) std::abort();
  }

  if (!parsed) return 0;
  const std::string dumped = corvantis::json::Dump(*parsed);
  if (dumped.find('\0') != std::string::npos || !ordered_json::accept(dumped)) std::abort();
  const auto again = corvantis::json::Parse<ordered_json>(dumped);
  if (!again || *again != *parsed || corvantis::json::Dump(*again) != dumped) std::abort();
  return 0;
}
