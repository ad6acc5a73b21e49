/*
 * Checks HostNameResolvesLocallyFrom against a table of hosts and nsswitch texts, always asking
 * for the name "vm". The name counts on any line and at any address, but not after a '#', and only
 * when the switch's hosts line lists files first.
 */
#include "e2e_support.h"

#include <gtest/gtest.h>

namespace corvantis::e2e {
namespace {

// Whether the whole-program tests may run: the host name must be answered from /etc/hosts, wherever that
// file puts it, before any name server is asked.
TEST(HostNameResolvesLocally, TheHostsFileAnswersBeforeAnyNameServer) {
  // Only the "hosts:" line of a switch matters, and its second word "files" is what makes this
  // text answer locally.
  const std::string stockSwitch = "passwd:         files\nhosts:          files dns\nnetworks:       files\n";
  const struct {
    const char* name;
    std::string hosts, nsswitch;
    bool local;
  } cases[] = {
      {"stock Debian: the name on 127.0.1.1",
       "127.0.0.1\tlocalhost\n127.0.1.1\tvm\n\n::1     localhost ip6-localhost ip6-loopback\n", stockSwitch,
       true},
      {"the name on 127.0.0.1", "127.0.0.1 localhost\n127.0.0.1 vm\n", stockSwitch, true},
      {"an alias beside a full name", "127.0.1.1 vm.example.internal vm\n", stockSwitch, true},
      {"a container's own address", "127.0.0.1 localhost\n172.17.0.2 vm\n", stockSwitch, true},
      {"only on the IPv6 loopback", "::1 localhost vm\n", stockSwitch, true},
      {"tabs in the switch", "127.0.1.1 vm\n", "hosts:\tfiles\tdns\n", true},
      {"files before the host's own names", "127.0.1.1 vm\n", "hosts: files myhostname resolve dns\n", true},
      {"the name missing", "127.0.0.1 localhost\n127.0.1.1 vm2\n", stockSwitch, false},
      {"the name only in a comment", "127.0.0.1 localhost # vm\n", stockSwitch, false},
      {"the line commented out", "#127.0.1.1 vm\n", stockSwitch, false},
      {"the name server first", "127.0.1.1 vm\n", "hosts: dns files\n", false},
      {"the switch line commented out", "127.0.1.1 vm\n", "#hosts: files dns\n", false},
      {"no switch at all", "127.0.1.1 vm\n", "", false},
  };
  // For example, "the name server first" gives the words "hosts:", "dns", "files", so files is not
  // first and the result is false even though the hosts text names vm.
  for (const auto& c : cases) {
    EXPECT_EQ(HostNameResolvesLocallyFrom(c.hosts, c.nsswitch, "vm"), c.local) << c.name;
  }
  // An empty name returns false before either text is read.
  EXPECT_FALSE(HostNameResolvesLocallyFrom("127.0.0.1 localhost\n", stockSwitch, "")) << "no host name";
}

}  // namespace
}  // namespace corvantis::e2e
