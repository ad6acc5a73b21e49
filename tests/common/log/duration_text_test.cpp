#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "common/log/log.h"

namespace corvantis::log {
namespace {

using std::chrono::nanoseconds;

TEST(DurationText, CompactForms) {
  struct Case {
    int64_t ns;
    const char* text;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {999, "999ns"},
      {1'500, "1.5µs"},
      {1'000, "1µs"},
      {750'000'000, "750ms"},
      {1'234'567, "1.234567ms"},
      {1'250'000'000, "1.25s"},
      {1'000'000'000, "1s"},
      {60'000'000'000, "1m0s"},
      {90'500'000'000, "1m30.5s"},
      {3'605'000'000'000, "1h0m5s"},
      {3'600'000'000'000, "1h0m0s"},
      {35'999'997'952, "35.999997952s"},
      {-2'000'000'000, "-2s"},
      {-750'000, "-750µs"},
      {-1, "-1ns"},
      {std::numeric_limits<int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(nanoseconds(c.ns)), c.text) << c.ns;
}

}  // namespace
}  // namespace corvantis::log
