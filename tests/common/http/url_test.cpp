#include "common/http/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace corvantis::http {
namespace {

TEST(ParseUrl, SplitsWhatAnExchangeNeeds) {
  struct Case {
    const char* text;
    std::string scheme, userinfo, host, port, target, authority;
    bool ipv6;
  } cases[] = {
      {"HTTPS://User:Pw@Example.COM:443/p?q=1#frag", "https", "User:Pw", "example.com", "443", "/p?q=1",
       "example.com", false},
      {"http://127.0.0.1:8080", "http", "", "127.0.0.1", "8080", "/", "127.0.0.1:8080", false},
      {"http://h:80/a", "http", "", "h", "80", "/a", "h", false},
      {"http://h:/a", "http", "", "h", "80", "/a", "h", false},
      {"https://h:0443?x", "https", "", "h", "443", "/?x", "h", false},
      {"http://[::1]:9000/x", "http", "", "::1", "9000", "/x", "[::1]:9000", true},
      {"https://[FE80::1]/", "https", "", "fe80::1", "443", "/", "[fe80::1]", true},
      {"ftp://u:p@h/x", "ftp", "u:p", "h", "", "/x", "h", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseUrl(c.text);
    ASSERT_TRUE(url);
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->userinfo, c.userinfo);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_EQ(url->Authority(), c.authority);
    EXPECT_EQ(url->ipv6, c.ipv6);
  }
}

TEST(ParseUrl, RefusesWhatIsNotAnAbsoluteUrl) {
  struct Case {
    const char* text;
    std::string_view error;
  } cases[] = {
      {"not a url", kNotAbsolute},
      {"", kNotAbsolute},
      {"/path", kNotAbsolute},
      {"//h/p", kNotAbsolute},
      {"http:/h", kNotAbsolute},
      {"http://", kInvalidHost},
      {"http://:80/", kInvalidHost},
      {"http://h:x/", kInvalidPort},
      {"http://h:65536/", kInvalidPort},
      {"http://h:123456/", kInvalidPort},
      {"http://h:0/", kInvalidPort},
      {"http://h:00000/", kInvalidPort},
      {"http://h /", kNotAbsolute},
      {"http://h/a b", kNotAbsolute},
      {"http://h/\r\nX: 1", kNotAbsolute},
      {"http://[::1/", kInvalidHost},
      {"http://[::1]x/", kInvalidHost},
      {"http://[1.2.3.4]/", kInvalidHost},
      {"http://[zz]/", kInvalidHost},
      {"http://a[b/", kInvalidHost},
      {"mailto:someone", kNotAbsolute},
      // A backslash in the authority: some readers take it for a slash, and the host for "a".
      {"http://a\\@b/", kInvalidHost},
      {"http://a\\b/", kInvalidHost},
      {"http://u:p@h\\x:80/", kInvalidHost},
  };
  for (const auto& c : cases) {
    auto url = ParseUrl(c.text);
    ASSERT_FALSE(url) << c.text;
    EXPECT_EQ(url.error().text(), c.error) << c.text;
  }
}

// A host is an IP address in its one spelling or a DNS name; everything a resolver could read as an
// address in another spelling is refused, so it never reaches one.
TEST(ParseUrl, SettlesTheHostOnce) {
  struct Case {
    const char* text;
    std::optional<std::string> host;  // absent: refused as an invalid host
    std::optional<std::string> address = std::nullopt;
  } cases[] = {
      {"http://127.0.0.1/", "127.0.0.1", "127.0.0.1"},
      {"http://0.0.0.0/", "0.0.0.0", "0.0.0.0"},
      {"http://255.255.255.255/", "255.255.255.255", "255.255.255.255"},
      {"http://10.20.30.40:8080/", "10.20.30.40", "10.20.30.40"},
      {"http://[0:0:0:0:0:0:0:1]/", "::1", "::1"},
      {"http://[FE80:0000::0001]/", "fe80::1", "fe80::1"},
      {"http://Intake.Example.COM/", "intake.example.com"},
      {"http://a-b_c.example./", "a-b_c.example."},
      {"http://1.2.3.example/", "1.2.3.example"},
      {"http://0x7f.example/", "0x7f.example"},
      {"http://localhost/", "localhost"},
      // other spellings of addresses
      {"http://0177.0.0.1/", std::nullopt},
      {"https://0177.0.0.1:18443/", std::nullopt},
      {"http://127.0.0.01/", std::nullopt},
      {"http://127.000.0.1/", std::nullopt},
      {"http://00.0.0.0/", std::nullopt},
      {"http://0x7f.0.0.1/", std::nullopt},
      {"http://0X7F.0.0.1/", std::nullopt},
      {"http://0x7f000001/", std::nullopt},
      {"http://2130706433/", std::nullopt},
      {"http://127.1/", std::nullopt},
      {"http://127.0.1/", std::nullopt},
      {"http://1.2.3.4.5/", std::nullopt},
      {"http://256.0.0.1/", std::nullopt},
      {"http://1.2.3.1000/", std::nullopt},
      {"http://127.0.0.1./", std::nullopt},
      {"http://.127.0.0.1/", std::nullopt},
      {"http://example.0/", std::nullopt},
      {"http://example.0x/", std::nullopt},
      {"http://[::ffff:127.0.0.1]/", std::nullopt},
      {"http://[::ffff:7f00:1]/", std::nullopt},
      {"http://[fe80::1%25eth0]/", std::nullopt},
      {"http://[+::1]/", std::nullopt},
      // what no DNS name holds
      {"http://a..b/", std::nullopt},
      {"http://./", std::nullopt},
      {"http://ex%41mple.com/", std::nullopt},
      {"http://ex\xc3\xa4mple.com/", std::nullopt},
      {"http://a!b.com/", std::nullopt},
      {"http://a*.com/", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = ParseUrl(c.text);
    if (!c.host) {
      ASSERT_FALSE(url) << url->host;
      EXPECT_EQ(url.error().text(), kInvalidHost);
      continue;
    }
    ASSERT_TRUE(url) << url.error().text();
    EXPECT_EQ(url->host, *c.host);
    EXPECT_EQ(url->address.has_value(), c.address.has_value());
    if (url->address && c.address) {
      EXPECT_EQ(url->address->String(), *c.address);
    }
    // The Host field reads back as the same host.
    auto again = ParseUrl(url->scheme + "://" + url->Authority() + url->target);
    ASSERT_TRUE(again) << url->Authority();
    EXPECT_EQ(again->host, url->host);
    EXPECT_EQ(again->address, url->address);
    EXPECT_EQ(again->Authority(), url->Authority());
  }
}

TEST(ParseUrl, TargetCarriesVisibleAsciiOnly) {
  auto url = ParseUrl("http://h/caf\xc3\xa9/%41?q=\xff&r=1#fr\xc3\xa9");
  ASSERT_TRUE(url) << url.error().text();
  EXPECT_EQ(url->target, "/caf%C3%A9/%41?q=%FF&r=1");
}

TEST(Resolve, LocationAgainstTheUrlThatAnswered) {
  const std::string base = "http://a.test:8080/b/c/d;p?q#f";
  struct Case {
    const char* location;
    std::optional<std::string> want;
  } cases[] = {
      {"https://x.test/y", "https://x.test/y"},
      {"https://x.test/a/./b/../c?z#f", "https://x.test/a/c?z"},
      {"//x.test/p", "http://x.test/p"},
      {"//x.test", "http://x.test"},
      {"/g", "http://a.test:8080/g"},
      {"/g/../../h", "http://a.test:8080/h"},
      {"g", "http://a.test:8080/b/c/g"},
      {"./g", "http://a.test:8080/b/c/g"},
      {"g/", "http://a.test:8080/b/c/g/"},
      {"../g", "http://a.test:8080/b/g"},
      {"../../../../g", "http://a.test:8080/g"},
      {"g/./h/../i", "http://a.test:8080/b/c/g/i"},
      {".", "http://a.test:8080/b/c/"},
      {"..", "http://a.test:8080/b/"},
      {"?y", "http://a.test:8080/b/c/d;p?y"},
      {"g?y#s", "http://a.test:8080/b/c/g?y"},
      {"#s", "http://a.test:8080/b/c/d;p?q"},
      {"", "http://a.test:8080/b/c/d;p?q"},
      {"ftp://user:pw@127.0.0.1/x", "ftp://user:pw@127.0.0.1/x"},
      {"http://[::1", std::nullopt},
      {"http://h:99999/", std::nullopt},
      {"//", std::nullopt},
      {"//0177.0.0.1/x", std::nullopt},
      {"http://127.1/x", std::nullopt},
      {"//a\\@b/", std::nullopt},
      {"//h:0/", std::nullopt},
      // bytes above ASCII stay as sent here; the request target encodes them
      {"/caf\xc3\xa9", "http://a.test:8080/caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Resolve(base, c.location), c.want) << c.location;
  }
  EXPECT_EQ(Resolve("http://h", "g"), "http://h/g");
  EXPECT_EQ(Resolve("not a url", "/g"), std::nullopt);
}

}  // namespace
}  // namespace corvantis::http
