// libFuzzer target: the line reader over a real pipe.
//
// The first byte picks the line bound (none, or 1 to 255 bytes); the rest is written into a pipe whose
// write end is then closed, and read line by line to the end. Every line returned must end with its
// line feed and keep to the bound, a refused line must be longer than the bound, and the lines returned
// and refused must account for every byte up to the last line feed, in order.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/ipc/line_reader.h"
#include "common/platform/descriptors.h"

using corvantis::ErrorKind;
using corvantis::ipc::LineReader;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The whole input must fit the pipe's buffer, which is written before anything is read.
  if (size == 0 || size > 60000) return 0;
  const size_t bound = data[0] == 0 ? LineReader::kUnbounded : data[0];
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto pipe = corvantis::platform::NewPipe();
  if (!pipe) std::abort();
  if (!pipe->Write->WriteAll(input)) std::abort();
  (void)pipe->Write->Close();

  LineReader reader(pipe->Read, bound);
  size_t at = 0;  // bytes of `input` accounted for
  for (;;) {
    auto line = reader.ReadLine();
    if (line) {
      if (line->empty() || line->back() != '\n' || line->size() > bound) std::abort();
      if (input.substr(at, line->size()) != *line) std::abort();
      at += line->size();
      continue;
    }
    if (line.error().Is(ErrorKind::kTooLarge)) {
      const size_t lf = input.find('\n', at);
      if (lf == std::string_view::npos || lf + 1 - at <= bound) std::abort();
      at = lf + 1;
      continue;
    }
    break;
  }
  // The end: whatever follows the last line feed is dropped.
  if (input.find('\n', at) != std::string_view::npos) std::abort();
  return 0;
}
