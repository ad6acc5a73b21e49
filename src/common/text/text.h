// Small text helpers shared by every package: ASCII letter case, trimming, hexadecimal digits, the
// boolean words of configuration values and flags, and where a UTF-8 sequence ends.
//
// Everything here works on bytes and knows only ASCII: letter case is changed and compared for 'A'-'Z'
// and 'a'-'z' alone, whatever locale the process runs in, and every byte at or above 0x80 (a part of a
// UTF-8 character, or Latin-1 text) is left as it is. Keys, header names, host names and hashes are
// compared this way; the system never folds the case of other characters.
//
// The functions keep no state; any task may call them. A returned std::string_view refers to the
// argument's characters.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::text {

// The white space of the C locale: space, tab, newline, vertical tab, form feed, carriage return.
inline constexpr std::string_view kSpace = " \t\n\v\f\r";
// Blanks, tabs and line ends: what HTTP header lines and comma-separated lists are trimmed of.
inline constexpr std::string_view kLineSpace = " \t\r\n";

// `c` with 'A'-'Z' turned into 'a'-'z'; every other byte unchanged.
constexpr char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
// `c` with 'a'-'z' turned into 'A'-'Z'; every other byte unchanged.
constexpr char AsciiUpper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
// `s` with every ASCII letter in lower case.
std::string AsciiLower(std::string_view s);
// `s` with every ASCII letter in upper case.
std::string AsciiUpper(std::string_view s);
// Whether `a` and `b` are equal when ASCII letter case is ignored.
bool EqualFold(std::string_view a, std::string_view b);

// `s` without the leading / trailing / leading and trailing characters that are in `set`.
std::string_view TrimLeft(std::string_view s, std::string_view set = kSpace);
std::string_view TrimRight(std::string_view s, std::string_view set = kSpace);
std::string_view Trim(std::string_view s, std::string_view set = kSpace);

// The value of the hexadecimal digit `c` ('0'-'9', 'a'-'f', 'A'-'F'), or -1 for any other byte.
constexpr int HexDigitValue(char c) {
  return c >= '0' && c <= '9'   ? c - '0'
         : c >= 'a' && c <= 'f' ? c - 'a' + 10
         : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                : -1;
}
// Every byte of `bytes` as two lower-case hexadecimal digits, without separators (a digest's text).
std::string HexLower(std::string_view bytes);

// A boolean as configuration values and flags write it: "1", "t", "T", "TRUE", "true", "True" are true,
// "0", "f", "F", "FALSE", "false", "False" are false; anything else (other spellings, surrounding
// space, the empty text) is nullopt.
std::optional<bool> ParseBool(std::string_view v);

// The length of the well-formed UTF-8 sequence that opens `s`: 1 for an ASCII byte, 2 to 4 for a longer
// sequence, 0 when `s` is empty or does not open with one. Well-formed is the Unicode standard's table of
// byte sequences: it leaves out overlong forms, encoded surrogates (U+D800..U+DFFF), code points past
// U+10FFFF, a truncated sequence and a stray continuation byte.
size_t Utf8SequenceLength(std::string_view s);

}  // namespace corvantis::text
