#include "common/platform/host.h"

#include <gtest/gtest.h>

namespace corvantis::platform {
namespace {

// The figures the example module reports: real ones where the system keeps them.
TEST(HostFigures, MemoryIsTheMachinesAndTheLoadAverageWhereTheSystemKeepsOne) {
  auto memory = Memory();
  ASSERT_TRUE(memory) << memory.error().text();
  // More than a mebibyte and less than a pebibyte: a unit mistake (kB read as bytes, or the reverse)
  // lands outside.
  EXPECT_GT(memory->totalBytes, std::int64_t{1} << 20);
  EXPECT_LT(memory->totalBytes, std::int64_t{1} << 50);
  EXPECT_GE(memory->availableBytes, 0);
  EXPECT_LE(memory->availableBytes, memory->totalBytes);

  auto load = LoadAverages();
  if (kOs == "windows") {
    ASSERT_FALSE(load);
    EXPECT_EQ(load.error().text(), "Windows keeps no load average");
  } else {
    ASSERT_TRUE(load) << load.error().text();
    for (double l : *load) EXPECT_GE(l, 0.0);
  }
}

}  // namespace
}  // namespace corvantis::platform
