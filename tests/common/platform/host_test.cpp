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

}  // namespace
}  // namespace corvantis::platform
