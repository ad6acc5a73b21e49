#include "common/http/url.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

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
  for (const char* text : {"not a url", "", "/path", "//h/p", "http:/h", "http://", "http://:80/",
                           "http://h:x/", "http://h:65536/", "http://h:123456/", "http://h /", "http://h/a b",
                           "http://h/\r\nX: 1", "http://[::1/", "http://[::1]x/", "http://[1.2.3.4]/",
                           "http://[zz]/", "http://a[b/", "mailto:someone"}) {
    EXPECT_EQ(ParseUrl(text), std::nullopt) << text;
  }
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Resolve(base, c.location), c.want) << c.location;
  }
  EXPECT_EQ(Resolve("http://h", "g"), "http://h/g");
  EXPECT_EQ(Resolve("not a url", "/g"), std::nullopt);
}

}  // namespace
}  // namespace corvantis::http
