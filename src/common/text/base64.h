// Base64 with the standard alphabet ("A"-"Z", "a"-"z", "0"-"9", "+", "/") and "=" padding, without line
// breaks: the encoding of the module protocol's lines and of a proxy's Basic credentials.
//
// Encoding writes the padded text. Decoding is strict about the form: the text's length is a multiple
// of four, every character is in the alphabet, and "=" appears only as the last one or two characters;
// anything else (a blank, a line break, "-" or "_" of the URL alphabet, a missing "=") is refused. As
// the common decoders do, the bits that the last character carries beyond the last whole byte are not
// looked at ("QR==" decodes as "QQ==" does). A caller that must skip line breaks removes them first.
//
// Pure functions; a Base64Encoder belongs to the one task that feeds it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::text {

// Appends the base64 text of the bytes handed to Append, in pieces, to `out`, as if they had been one
// piece: a large piece is encoded from where it lies, never copied into one buffer first. Finish writes
// the last group and its padding; the encoder may then be used again for a new text.
class Base64Encoder {
 public:
  // `out` must outlive the encoder.
  explicit Base64Encoder(std::string& out) : out_(out) {}

  void Append(std::string_view data);
  void Finish();

 private:
  void EncodeGroups(std::string_view data);

  std::string& out_;
  char group_[3] = {};
  size_t pending_ = 0;  // bytes waiting in group_ for a whole group of three
};

// The base64 text of `data`.
std::string EncodeBase64(std::string_view data);

// The bytes `text` encodes, or nullopt when it is not base64 in the form above. "" decodes to "".
std::optional<std::string> DecodeBase64(std::string_view text);

}  // namespace corvantis::text
