/*
 * Reads a test override of a duration from the environment.
 */
#include "common/bootstrap/test_timings.h"

#include <charconv>
#include <string>
#include <system_error>

#include "common/platform/environment.h"

namespace corvantis::bootstrap {

std::optional<std::chrono::milliseconds> TestMillis(const char* variable) {
  const std::string text = platform::GetEnv(variable);
  long long ms = 0;
  // Only text that parses whole as a positive number counts: "250ms", "0", "-5" and an unset
  // variable all give nothing.
  if (auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
      ec == std::errc() && end == text.data() + text.size() && ms > 0) {
    return std::chrono::milliseconds(ms);
  }
  return std::nullopt;
}

}  // namespace corvantis::bootstrap
