#include "common/json/json.h"

#include <cstddef>
#include <string>
#include <utility>

#include "common/text/text.h"

namespace corvantis::json {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD in UTF-8
constexpr std::string_view kReplacementEscape = "\\ufffd";

// The value of the four hex digits at `pos`, or -1 when there are not four.
int hex4(std::string_view s, size_t pos) {
  if (pos + 4 > s.size()) return -1;
  int value = 0;
  for (size_t i = pos; i < pos + 4; ++i) {
    const int digit = text::HexDigitValue(s[i]);
    if (digit < 0) return -1;
    value = value * 16 + digit;
  }
  return value;
}

bool isHighSurrogate(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The text with some spans replaced, copied only once the first replacement is made.
class Repair {
 public:
  explicit Repair(std::string_view text) : text_(text) {}

  void Replace(size_t pos, size_t length, std::string_view with) {
    out_.append(text_.substr(done_, pos - done_));
    out_.append(with);
    done_ = pos + length;
    copied_ = true;
  }

  std::string_view Result() {
    if (!copied_) return text_;
    out_.append(text_.substr(done_));
    done_ = text_.size();
    return out_;
  }

 private:
  std::string_view text_;
  std::string out_;
  size_t done_ = 0;  // text_ before this offset is in out_
  bool copied_ = false;
};

// Steps over the sequence at `i` (its first byte 0x80 or above), replacing that byte with U+FFFD when it
// does not start a well-formed sequence. Returns the offset of what follows.
size_t stepNonAscii(std::string_view text, size_t i, Repair& repair) {
  if (const size_t n = text::Utf8SequenceLength(text.substr(i)); n > 0) return i + n;
  repair.Replace(i, 1, kReplacement);
  return i + 1;
}

// One pass over the text, without recursion, before nlohmann reads it: refuses nesting deeper than
// kMaxDepth and a NUL byte outside a string, and makes the text UTF-8 (see the header). Only the depth of
// a well-formed document has to be right; anything else nlohmann refuses on its own, and its parser does
// not recurse. nlohmann takes a NUL outside a string for the end of the input, so a document followed by
// a NUL and anything at all would read as the document alone: a torn or padded file as a whole one.
Status prepare(std::string_view text, Repair& repair) {
  int depth = 0;
  bool inString = false;
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      i = stepNonAscii(text, i, repair);
      continue;
    }
    if (inString) {
      if (c == '"') {
        inString = false;
      } else if (c == '\\' && i + 1 < text.size() && text[i + 1] == 'u') {
        const int u = hex4(text, i + 2);
        if (isHighSurrogate(u) && text.substr(i + 6, 2) == "\\u" && isLowSurrogate(hex4(text, i + 8))) {
          i += 12;
          continue;
        }
        if (isHighSurrogate(u) || isLowSurrogate(u)) {
          repair.Replace(i, 6, kReplacementEscape);
          i += 6;
          continue;
        }
      } else if (c == '\\') {
        ++i;  // the escaped character cannot end the string
      }
      ++i;
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '\0') {
      return Fail("parse error at byte " + std::to_string(i + 1) + ": a NUL byte outside a string");
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxDepth) return Fail("exceeded max depth");
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
    ++i;
  }
  return {};
}

std::string validUtf8(std::string_view text) {
  Repair repair(text);
  for (size_t i = 0; i < text.size();) {
    i = static_cast<unsigned char>(text[i]) < 0x80 ? i + 1 : stepNonAscii(text, i, repair);
  }
  return std::string(repair.Result());
}

// A copy of `j` with every string and key made UTF-8. It recurses once per level: the documents written
// are the agent's own or were read through Parse, so their depth is bounded.
template <typename J>
J repaired(const J& j) {
  if (j.is_string()) return validUtf8(j.template get_ref<const typename J::string_t&>());
  if (j.is_array()) {
    J out = J::array();
    for (const auto& v : j) out.push_back(repaired(v));
    return out;
  }
  if (j.is_object()) {
    J out = J::object();
    for (const auto& [k, v] : j.items()) out[validUtf8(k)] = repaired(v);
    return out;
  }
  return j;
}

template <typename J>
std::string dump(const J& j) {
  try {
    return j.dump();
  } catch (const typename J::type_error&) {
    // Text that is not UTF-8 somewhere in the document: write it the way Parse reads it, one U+FFFD per
    // invalid byte (nlohmann's own replacement would fold a truncated sequence into one).
  }
  return repaired(j).dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace

template <typename J>
std::expected<J, Error> Parse(std::string_view text) {
  Repair repair(text);
  if (auto st = prepare(text, repair); !st) return Fail(st.error());
  const std::string_view prepared = repair.Result();
  try {
    return J::parse(prepared.begin(), prepared.end());
  } catch (const typename J::exception& e) {
    return Fail(e.what());
  }
}

template std::expected<nlohmann::json, Error> Parse<nlohmann::json>(std::string_view);
template std::expected<nlohmann::ordered_json, Error> Parse<nlohmann::ordered_json>(std::string_view);

std::string Dump(const nlohmann::json& j) { return dump(j); }
std::string Dump(const nlohmann::ordered_json& j) { return dump(j); }

}  // namespace corvantis::json
