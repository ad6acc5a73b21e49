// libFuzzer target: base64 both ways, with the TLS library's decoder as the reference.
//
// Properties: the text of any bytes decodes to those bytes, whether it was encoded in one piece or in
// two; a text that decodes is as long as the encoding of what it decodes to, and the reference reads
// the same bytes from it; a text the reference refuses is refused here too.
#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text/base64.h"

using namespace corvantis;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);

  const std::string text = text::EncodeBase64(input);
  if (text::DecodeBase64(text) != std::optional<std::string>(input)) std::abort();
  std::string pieces;
  text::Base64Encoder encoder(pieces);
  const size_t cut = size == 0 ? 0 : data[0] % size;
  encoder.Append(input.substr(0, cut));
  encoder.Append(input.substr(cut));
  encoder.Finish();
  if (pieces != text) std::abort();

  // The reference decodes whole groups of four, padding included as zero bytes; it takes blanks at
  // either end, which the strict decoder does not.
  std::string reference(size / 4 * 3 + 3, '\0');
  const int n =
      EVP_DecodeBlock(reinterpret_cast<unsigned char*>(reference.data()), data, static_cast<int>(size));
  const auto decoded = text::DecodeBase64(input);
  if (decoded) {
    if (text::EncodeBase64(*decoded).size() != size) std::abort();
    if (n < 0 || static_cast<size_t>(n) < decoded->size()) std::abort();
    if (reference.compare(0, decoded->size(), *decoded) != 0) std::abort();
  }
  return 0;
}
