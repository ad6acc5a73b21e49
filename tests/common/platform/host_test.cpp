#include "common/platform/host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace corvantis::platform {
namespace {

TEST(IpAddress, ParseAndText) {
  struct Case {
    const char* text;
    bool ok;
    bool v4;
    const char* back;
    bool loopback;
  } cases[] = {
      {"10.1.2.3", true, true, "10.1.2.3", false},
      {"127.8.9.1", true, true, "127.8.9.1", true},
      {"::1", true, false, "::1", true},
      {"FE80:0::1", true, false, "fe80::1", false},
      {"::ffff:10.1.2.3", true, true, "10.1.2.3", false},
      {"10.1.2", false, false, "", false},
      {"[::1]", false, false, "", false},
      {"example.com", false, false, "", false},
      {"", false, false, "", false},
  };
  for (const auto& c : cases) {
    auto ip = ParseIp(c.text);
    ASSERT_EQ(ip.has_value(), c.ok) << c.text;
    if (!ip) continue;
    EXPECT_EQ(ip->v4, c.v4) << c.text;
    EXPECT_EQ(ip->String(), c.back) << c.text;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.text;
  }
}

// Only names the hosts file answers: no test may wait on an outside resolver.
TEST(HostFacts, LocalResolution) {
  const IpAddress loopback = *ParseIp("127.0.0.1");
  auto literal = LookupHost("127.0.0.1");
  ASSERT_TRUE(literal) << literal.error().text();
  EXPECT_EQ(*literal, std::vector{loopback});

  auto local = LookupHost("localhost");
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_NE(std::find(local->begin(), local->end(), loopback), local->end());

  auto reverse = LookupAddr(loopback);
  ASSERT_TRUE(reverse) << reverse.error().text();
  ASSERT_FALSE(reverse->empty());
  EXPECT_EQ(reverse->front(), "localhost");
}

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
