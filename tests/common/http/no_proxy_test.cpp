#include <gtest/gtest.h>

#include <iterator>
#include <string>
#include <string_view>
#include <utility>

#include "common/http/http.h"
#include "common/platform/environment.h"
#include "support/scoped_env.h"

namespace corvantis::http {
namespace {

using testsupport::ScopedEnv;

TEST(NoProxyMatches, Table) {
  struct Case {
    const char* no_proxy;
    const char* host;
    const char* port;
    bool want;
  } cases[] = {
      // nothing and everything
      {"", "example.com", "443", false},
      {" , ,", "example.com", "443", false},
      {"*", "example.com", "443", true},
      {"*", "10.1.2.3", "80", true},
      {"other.org, *", "example.com", "443", true},
      // names: the host itself and every name below it, on a label boundary
      {"example.com", "example.com", "443", true},
      {"example.com", "intake.example.com", "443", true},
      {"example.com", "a.b.example.com", "80", true},
      {"example.com", "badexample.com", "443", false},
      {"example.com", "example.com.evil.org", "443", false},
      {"example.com", "com", "443", false},
      {".example.com", "intake.example.com", "443", true},
      {".example.com", "example.com", "443", true},
      {"*.example.com", "intake.example.com", "443", true},
      {"*.example.com", "example.com", "443", true},
      {"example.com.", "intake.example.com", "443", true},
      {"example.com", "intake.example.com.", "443", true},
      {"EXAMPLE.Com", "Intake.example.COM", "443", true},
      {"  other.org ,\texample.com  ", "example.com", "443", true},
      {"other.org", "example.com", "443", false},
      // names with a port
      {"example.com:8443", "example.com", "8443", true},
      {"example.com:8443", "example.com", "443", false},
      {"example.com:8443", "intake.example.com", "8443", true},
      // addresses
      {"10.1.2.3", "10.1.2.3", "80", true},
      {"10.1.2.3", "10.1.2.4", "80", false},
      {"10.1.2.3:8080", "10.1.2.3", "8080", true},
      {"10.1.2.3:8080", "10.1.2.3", "80", false},
      {"::1", "::1", "80", true},
      {"::1", "[::1]", "80", true},
      {"[::1]:8443", "[::1]", "8443", true},
      {"[::1]:8443", "::1", "80", false},
      {"fe80::1", "FE80:0:0::1", "80", true},
      {"10.1.2.3", "::ffff:10.1.2.3", "80", true},
      // ranges
      {"10.0.0.0/8", "10.200.3.4", "80", true},
      {"10.0.0.0/8", "11.0.0.1", "80", false},
      {"192.168.1.0/24", "192.168.1.255", "80", true},
      {"192.168.1.0/24", "192.168.2.1", "80", false},
      {"172.16.0.0/12", "172.31.255.255", "80", true},
      {"172.16.0.0/12", "172.32.0.0", "80", false},
      {"0.0.0.0/0", "8.8.8.8", "80", true},
      {"10.1.2.3/32", "10.1.2.3", "80", true},
      {"10.1.2.3/32", "10.1.2.2", "80", false},
      {"10.0.0.0/33", "10.0.0.1", "80", false},
      {"10.0.0.0/x", "10.0.0.1", "80", false},
      {"fd00::/8", "fd12:3456::1", "80", true},
      {"fd00::/8", "fe80::1", "80", false},
      {"10.0.0.0/8", "::1", "80", false},
      // a name entry never matches an address, nor an address entry a name
      {"10.0.0.0/8", "example.com", "443", false},
      {"1.2.3.4", "example.com", "443", false},
      {"3.4", "1.2.3.4", "80", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NoProxyMatches(c.no_proxy, c.host, c.port), c.want)
        << "NO_PROXY=\"" << c.no_proxy << "\" host=" << c.host << " port=" << c.port;
  }
}

TEST(ProxyFor, TakesTheVariablesOfTheScheme) {
  struct Case {
    const char* http_upper;
    const char* http_lower;
    const char* https_upper;
    const char* https_lower;
    const char* no_proxy_upper;
    const char* no_proxy_lower;
    std::string url;
    ProxyMode mode;
    std::optional<std::string> want;
  } cases[] = {
      {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "http://intake.invalid/x",
       ProxyMode::kEnvironment, std::nullopt},
      {"http://p:1", nullptr, nullptr, nullptr, nullptr, nullptr, "http://intake.invalid/x",
       ProxyMode::kEnvironment, "http://p:1"},
      {nullptr, "http://low:2", nullptr, nullptr, nullptr, nullptr, "http://intake.invalid/x",
       ProxyMode::kEnvironment, "http://low:2"},
      {"http://p:1", "http://low:2", nullptr, nullptr, nullptr, nullptr, "http://intake.invalid/x",
       ProxyMode::kEnvironment, "http://p:1"},
      {"", "http://low:2", nullptr, nullptr, nullptr, nullptr, "http://intake.invalid/x",
       ProxyMode::kEnvironment, "http://low:2"},
      // each scheme has its own variables
      {"http://p:1", nullptr, nullptr, nullptr, nullptr, nullptr, "https://intake.invalid/x",
       ProxyMode::kEnvironment, std::nullopt},
      {nullptr, nullptr, "http://s:3", nullptr, nullptr, nullptr, "https://intake.invalid/x",
       ProxyMode::kEnvironment, "http://s:3"},
      {nullptr, nullptr, nullptr, "http://slow:4", nullptr, nullptr, "https://intake.invalid/x",
       ProxyMode::kEnvironment, "http://slow:4"},
      {nullptr, nullptr, "http://s:3", nullptr, nullptr, nullptr, "http://intake.invalid/x",
       ProxyMode::kEnvironment, std::nullopt},
      // NO_PROXY, with the URL's port (given or the scheme's default)
      {"http://p:1", nullptr, nullptr, nullptr, "intake.invalid", nullptr, "http://intake.invalid/x",
       ProxyMode::kEnvironment, std::nullopt},
      {"http://p:1", nullptr, nullptr, nullptr, nullptr, "intake.invalid", "http://intake.invalid/x",
       ProxyMode::kEnvironment, std::nullopt},
      {"http://p:1", nullptr, nullptr, nullptr, "other.invalid", "intake.invalid", "http://intake.invalid/x",
       ProxyMode::kEnvironment, "http://p:1"},
      {"http://p:1", nullptr, nullptr, nullptr, "intake.invalid:80", nullptr, "http://intake.invalid/x",
       ProxyMode::kEnvironment, std::nullopt},
      {nullptr, nullptr, "http://s:3", nullptr, "intake.invalid:443", nullptr, "https://intake.invalid/x",
       ProxyMode::kEnvironment, std::nullopt},
      {"http://p:1", nullptr, nullptr, nullptr, "intake.invalid:8080", nullptr,
       "http://intake.invalid:8080/x", ProxyMode::kEnvironment, std::nullopt},
      {"http://p:1", nullptr, nullptr, nullptr, "intake.invalid:8080", nullptr, "http://intake.invalid/x",
       ProxyMode::kEnvironment, "http://p:1"},
      {"http://p:1", nullptr, nullptr, nullptr, "10.0.0.0/8", nullptr, "http://10.9.8.7/x",
       ProxyMode::kEnvironment, std::nullopt},
      // loopback is never proxied, whatever NO_PROXY says
      {"http://p:1", nullptr, nullptr, nullptr, nullptr, nullptr, "http://127.0.0.1:9/x",
       ProxyMode::kEnvironment, std::nullopt},
      {"http://p:1", nullptr, nullptr, nullptr, nullptr, nullptr, "http://127.8.9.1/x",
       ProxyMode::kEnvironment, std::nullopt},
      {"http://p:1", nullptr, nullptr, nullptr, nullptr, nullptr, "http://[::1]:9/x", ProxyMode::kEnvironment,
       std::nullopt},
      {"http://p:1", nullptr, nullptr, nullptr, nullptr, nullptr, "http://LocalHost:9/x",
       ProxyMode::kEnvironment, std::nullopt},
      {"http://p:1", nullptr, nullptr, nullptr, "other.invalid", nullptr, "http://localhost/x",
       ProxyMode::kEnvironment, std::nullopt},
      // "no proxy at all" ignores the environment
      {"http://p:1", "http://low:2", "http://s:3", "http://slow:4", nullptr, nullptr,
       "http://intake.invalid/x", ProxyMode::kNone, std::nullopt},
      {"http://p:1", "http://low:2", "http://s:3", "http://slow:4", nullptr, nullptr,
       "https://intake.invalid/x", ProxyMode::kNone, std::nullopt},
  };
  for (const auto& c : cases) {
    const std::pair<const char*, const char*> spellings[] = {
        {"HTTP_PROXY", c.http_upper},   {"http_proxy", c.http_lower},   {"HTTPS_PROXY", c.https_upper},
        {"https_proxy", c.https_lower}, {"NO_PROXY", c.no_proxy_upper}, {"no_proxy", c.no_proxy_lower}};
#if defined(_WIN32)
    // Windows has one variable whatever the letter case of its name: its two spellings cannot differ.
    bool differ = false;
    for (size_t i = 0; i < std::size(spellings); i += 2) {
      const char* upper = spellings[i].second;
      const char* lower = spellings[i + 1].second;
      differ = differ || (upper && lower && std::string_view(upper) != lower);
    }
    if (differ) continue;
#endif
    // All unset first, then the given ones: unsetting one spelling must not undo the other (on Windows
    // both are the same variable).
    ScopedEnv e1("HTTP_PROXY", nullptr), e2("http_proxy", nullptr), e3("HTTPS_PROXY", nullptr),
        e4("https_proxy", nullptr), e5("NO_PROXY", nullptr), e6("no_proxy", nullptr);
    for (const auto& [name, value] : spellings) {
      if (value) {
        ASSERT_TRUE(platform::SetEnv(name, value));
      }
    }
    Request req{.url = c.url, .proxy = c.mode};
    EXPECT_EQ(ProxyFor(req), c.want) << c.url << " mode " << static_cast<int>(c.mode)
                                     << " http=" << (c.http_upper ? c.http_upper : "-")
                                     << " no_proxy=" << (c.no_proxy_upper ? c.no_proxy_upper : "-") << "/"
                                     << (c.no_proxy_lower ? c.no_proxy_lower : "-");
  }
}

}  // namespace
}  // namespace corvantis::http
