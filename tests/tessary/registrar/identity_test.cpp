#include "tessary/registrar/identity.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace corvantis::tessary::registrar {
namespace {

using platform::IpAddress;
using platform::NetInterface;
using testsupport::ScopedEnv;

std::string Bytes(std::initializer_list<uint8_t> b) { return std::string(b.begin(), b.end()); }

TEST(SystemUniqueBytes, FirstNonLoopbackInterfaceThenHostNameThenUnknown) {
  const NetInterface lo{"lo", true, {0, 0, 0, 0, 0, 0}};
  const NetInterface eth0{"eth0", false, {0x02, 0x42, 0xac, 0x11, 0x00, 0x02}};
  const NetInterface eth1{"eth1", false, {0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f}};
  const NetInterface tun0{"tun0", false, {}};
  using Interfaces = std::expected<std::vector<NetInterface>, Error>;
  using HostName = std::expected<std::string, Error>;
  const auto listing_failed = Interfaces(std::unexpected(Error("route ip+net: permission denied")));
  const auto no_name = HostName(std::unexpected(Error("gethostname: bad address")));
  struct Case {
    const char* what;
    Interfaces interfaces;
    HostName hostName;
    std::string want;
  } cases[] = {
      {"loopback listed first", std::vector{lo, eth0, eth1}, "myhost",
       Bytes({0x02, 0x42, 0xac, 0x11, 0x00, 0x02})},
      {"system order decides", std::vector{eth1, lo, eth0}, "myhost",
       Bytes({0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f})},
      {"empty hardware address", std::vector{lo, tun0, eth0}, "myhost", ""},
      {"only loopback", std::vector{lo}, "myhost", "myhost"},
      {"no interfaces", std::vector<NetInterface>{}, "myhost", "myhost"},
      {"listing failed", listing_failed, "myhost", "myhost"},
      {"only loopback, no host name", std::vector{lo}, no_name, "Unknown"},
      {"listing failed, no host name", listing_failed, no_name, "Unknown"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SystemUniqueBytesFrom(c.interfaces, c.hostName), c.want) << c.what;
  }
}

TEST(MakeSystemId, OverrideOrMd5OfTheIdentifyingBytes) {
  const std::string mac = Bytes({0x02, 0x42, 0xac, 0x11, 0x00, 0x02});
  struct Case {
    const char* what;
    std::vector<std::string> environment;
    std::string unique_bytes;
    std::string want;
  } cases[] = {
      {"no override", {"PATH=/bin", "HOME=/root"}, mac, "dde5840d2193ead2f4f35c131453d19d"},
      {"host name bytes", {}, "myhost", "cc7a67e5550c106d06818abc57e784b8"},
      {"Unknown", {}, "Unknown", "88183b946cc5f0e8c96b2e66e1c74a7e"},
      {"empty bytes", {}, "", "d41d8cd98f00b204e9800998ecf8427e"},
      {"override", {"PATH=/bin", "CORVANTIS_SYSTEM_ID_OVERRIDE=abc"}, mac, "abc"},
      {"empty override", {"CORVANTIS_SYSTEM_ID_OVERRIDE="}, mac, ""},
      {"taken verbatim", {"CORVANTIS_SYSTEM_ID_OVERRIDE= a=b "}, mac, " a=b "},
      {"first entry wins",
       {"CORVANTIS_SYSTEM_ID_OVERRIDE=one", "CORVANTIS_SYSTEM_ID_OVERRIDE=two"},
       mac,
       "one"},
      {"other letter case", {"corvantis_system_id_override=abc"}, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"longer name", {"CORVANTIS_SYSTEM_ID_OVERRIDE2=abc"}, "abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"no equals sign", {"CORVANTIS_SYSTEM_ID_OVERRIDE"}, "abc", "900150983cd24fb0d6963f7d28e17f72"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MakeSystemIdFrom(c.environment, c.unique_bytes), c.want) << c.what;
  }
}

TEST(MakeSystemId, ReadsTheProcessEnvironment) {
  {
    ScopedEnv e("CORVANTIS_SYSTEM_ID_OVERRIDE", "abc");
    EXPECT_EQ(MakeSystemId(), "abc");
  }
  {
    ScopedEnv e("CORVANTIS_SYSTEM_ID_OVERRIDE", "");
    EXPECT_EQ(MakeSystemId(), "");
  }
  ScopedEnv e("CORVANTIS_SYSTEM_ID_OVERRIDE", nullptr);
  std::string id = MakeSystemId();
  EXPECT_EQ(id, MakeSystemIdFrom({}, SystemUniqueBytes()));
  ASSERT_EQ(id.size(), 32u);
  EXPECT_TRUE(std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
  })) << id;
}

TEST(SystemId, ComputedOnceForTheProcess) {
  const std::string& first = SystemId();
  ScopedEnv e("CORVANTIS_SYSTEM_ID_OVERRIDE", "changed-later");
  EXPECT_EQ(&SystemId(), &first);
  EXPECT_NE(SystemId(), "changed-later");
}

TEST(Interfaces, ListsTheLoopbackInterfaceWithItsFlag) {
  auto list = platform::Interfaces();
  ASSERT_TRUE(list) << list.error().text();
  auto lo = std::find_if(list->begin(), list->end(), [](const NetInterface& i) { return i.name == "lo"; });
  ASSERT_NE(lo, list->end());
  EXPECT_TRUE(lo->loopback);
  // The machine's identifying bytes follow from what the system lists.
  EXPECT_EQ(SystemUniqueBytes(), SystemUniqueBytesFrom(list, platform::HostName()));
}

// Only names the hosts file answers: no test may wait on an outside resolver.
TEST(HostFacts, HostNameAndLocalResolution) {
  auto name = platform::HostName();
  ASSERT_TRUE(name) << name.error().text();
  std::string kernel = testsupport::ReadFile("/proc/sys/kernel/hostname");
  if (kernel.ends_with('\n')) kernel.pop_back();
  EXPECT_EQ(*name, kernel);

  const IpAddress loopback = *platform::ParseIp("127.0.0.1");
  auto literal = platform::LookupHost("127.0.0.1");
  ASSERT_TRUE(literal) << literal.error().text();
  EXPECT_EQ(*literal, std::vector{loopback});

  auto local = platform::LookupHost("localhost");
  ASSERT_TRUE(local) << local.error().text();
  EXPECT_NE(std::find(local->begin(), local->end(), loopback), local->end());

  auto reverse = platform::LookupAddr(loopback);
  ASSERT_TRUE(reverse) << reverse.error().text();
  ASSERT_FALSE(reverse->empty());
  EXPECT_EQ(reverse->front(), "localhost");
}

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
    auto ip = platform::ParseIp(c.text);
    ASSERT_EQ(ip.has_value(), c.ok) << c.text;
    if (!ip) continue;
    EXPECT_EQ(ip->v4, c.v4) << c.text;
    EXPECT_EQ(ip->String(), c.back) << c.text;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.text;
  }
}

TEST(FullyQualifiedHostName, StepsAndFallbacks) {
  using Addrs = std::expected<std::vector<IpAddress>, Error>;
  using Names = std::expected<std::vector<std::string>, Error>;
  const IpAddress v4a = *platform::ParseIp("10.0.0.7");
  const IpAddress v4b = *platform::ParseIp("10.0.0.8");
  const IpAddress v6 = *platform::ParseIp("fd00::7");
  const Error failed("lookup: no such host");
  struct Case {
    const char* what;
    std::expected<std::string, Error> hostName;
    Addrs addrs;
    Names names;
    std::string want;
    bool wantReverse;  // the reverse lookup was asked, for v4a
  } cases[] = {
      {"host name unreadable", std::unexpected(Error("gethostname: x")), Addrs{}, Names{}, "unknown", false},
      {"resolution fails", "web1", std::unexpected(failed), Names{}, "web1", false},
      {"no addresses", "web1", std::vector<IpAddress>{}, Names{}, "web1", false},
      {"only IPv6", "web1", std::vector{v6}, Names{{"web1.example.com."}}, "web1", false},
      {"first IPv4 after IPv6", "web1", std::vector{v6, v4a, v4b}, Names{{"web1.example.com."}},
       "web1.example.com", true},
      {"reverse fails", "web1", std::vector{v4a}, std::unexpected(failed), "web1", true},
      {"reverse has no name", "web1", std::vector{v4a}, Names{std::vector<std::string>{}}, "web1", true},
      {"no trailing dot", "web1", std::vector{v4a}, Names{{"web1.example.com", "alias.example.com"}},
       "web1.example.com", true},
      {"one trailing dot removed", "web1", std::vector{v4a}, Names{{"odd.example.com.."}}, "odd.example.com.",
       true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> asked_forward;
    std::vector<IpAddress> asked_reverse;
    HostResolver r{.hostName = [&] { return c.hostName; },
                   .lookupHost =
                       [&](const std::string& h) {
                         asked_forward.push_back(h);
                         return c.addrs;
                       },
                   .lookupAddr =
                       [&](const IpAddress& a) {
                         asked_reverse.push_back(a);
                         return c.names;
                       }};
    EXPECT_EQ(FullyQualifiedHostName(r), c.want) << c.what;
    EXPECT_EQ(asked_forward, c.hostName ? std::vector<std::string>{*c.hostName} : std::vector<std::string>{})
        << c.what;
    EXPECT_EQ(asked_reverse, c.wantReverse ? std::vector{v4a} : std::vector<IpAddress>{}) << c.what;
  }
}

}  // namespace
}  // namespace corvantis::tessary::registrar
