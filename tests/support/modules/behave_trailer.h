// How a module archive tells behave_module how to behave where the module's executable cannot be a
// script that passes the arguments on (Windows, where it is the program itself): a copy of the program
// file with one line appended after its image, which the system's loader never reads.
//
//   <program bytes>\n#corvantis-behave <mode> <ms>\n
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace corvantis::testsupport {

inline constexpr std::string_view kBehaveTrailerMark = "\n#corvantis-behave ";
// The trailer lies within this many bytes of the end of the file.
inline constexpr long kBehaveTrailerMax = 256;

struct BehaveArgs {
  std::string mode;
  long ms = 0;
};

// `program` with the trailer for `mode` and `ms`.
inline std::string WithBehaveTrailer(std::string program, std::string_view mode, long ms) {
  program += kBehaveTrailerMark;
  program += mode;
  program += ' ';
  program += std::to_string(ms);
  program += '\n';
  return program;
}

// The mode and milliseconds of the trailer that ends `tail` (the last bytes of a program file); nothing
// when it has none.
inline std::optional<BehaveArgs> ParseBehaveTrailer(std::string_view tail) {
  const size_t at = tail.rfind(kBehaveTrailerMark);
  if (at == std::string_view::npos || !tail.ends_with('\n')) return std::nullopt;
  std::string_view rest = tail.substr(at + kBehaveTrailerMark.size());
  rest.remove_suffix(1);
  const size_t space = rest.find(' ');
  if (space == std::string_view::npos || space == 0) return std::nullopt;
  return BehaveArgs{std::string(rest.substr(0, space)),
                    std::atol(std::string(rest.substr(space + 1)).c_str())};
}

}  // namespace corvantis::testsupport
