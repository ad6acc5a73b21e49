#include "common/log/redact.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace corvantis::log {
namespace {

TEST(RedactUrl, Table) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      {"", ""},
      {"http://127.0.0.1:3128", "http://127.0.0.1:3128"},
      {"http://user@127.0.0.1:3128", "http://user@127.0.0.1:3128"},
      {"http://user:secret@127.0.0.1:3128", "http://user:********@127.0.0.1:3128"},
      {"https://user:secret@proxy.corp:8443/path?q=1", "https://user:********@proxy.corp:8443/path?q=1"},
      {"user:secret@127.0.0.1:3128", "user:********@127.0.0.1:3128"},
      {"http://user:se:cr@et@127.0.0.1:3128", "http://user:********@127.0.0.1:3128"},
      {"http://user:@127.0.0.1", "http://user:********@127.0.0.1"},
      {"http://127.0.0.1:3128/a", "http://127.0.0.1:3128/a"},
      {"http://127.0.0.1/a@b", "http://127.0.0.1/a@b"},
      // An "@" after a "/", "?" or "#", with a colon before it: a password holding those characters
      // unencoded, or a path holding an "@"? Unsure, the whole authority up to the "@" is masked.
      {"http://user:Sec/ret99@127.0.0.1:3128", "http://********@127.0.0.1:3128"},
      {"http://user:Sec?ret99@127.0.0.1:3128", "http://********@127.0.0.1:3128"},
      {"http://user:Sec#ret99@127.0.0.1:3128", "http://********@127.0.0.1:3128"},
      {"http://user:1234/ret99@127.0.0.1:3128/", "http://********@127.0.0.1:3128/"},
      {"user:Sec/ret99@127.0.0.1:3128", "********@127.0.0.1:3128"},
      {"user:a://b@127.0.0.1:3128", "********@127.0.0.1:3128"},
      {"http://us/er:Secret99@127.0.0.1", "http://********@127.0.0.1"},
      {"http://user:Sec@r/et@127.0.0.1", "http://********@127.0.0.1"},
      {"http://user:Secret99@127.0.0.1/a@b", "http://********@b"},
      {"http://127.0.0.1:3128/a@b", "http://********@b"},
      {"http://user:Sec\\ret99@127.0.0.1:3128", "http://user:********@127.0.0.1:3128"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrl(c.url), c.shown) << c.url;
}

// Library messages as they quote URLs: every password goes, everything else stays.
TEST(RedactUrls, MessagesQuotingUrls) {
  const struct {
    std::string text;
    std::string known;
    std::string shown;
  } cases[] = {
      {"Unsupported proxy syntax in 'http://user:Hunter2pw@127.0.0.1:99999'", "",
       "Unsupported proxy syntax in 'http://user:********@127.0.0.1:99999'"},
      {"Unsupported proxy scheme for 'sock5://user:Hunter2pw@127.0.0.1:1080'", "",
       "Unsupported proxy scheme for 'sock5://user:********@127.0.0.1:1080'"},
      {"Unsupported proxy syntax in 'user:Hunter2pw@127.0.0.1:99999'", "",
       "Unsupported proxy syntax in 'user:********@127.0.0.1:99999'"},
      {"GET http://a:b@h/x: refused; proxy \"http://u:p@q:1\"", "",
       "GET http://a:********@h/x: refused; proxy \"http://u:********@q:1\""},
      {"http://user:se:cr@et@127.0.0.1:3128 failed", "", "http://user:********@127.0.0.1:3128 failed"},
      // A password with a blank or a quote is caught through the known URL.
      {"Unsupported proxy syntax in 'http://user:pa ss'wd@127.0.0.1:x'", "http://user:pa ss'wd@127.0.0.1:x",
       "Unsupported proxy syntax in 'http://user:********@127.0.0.1:x'"},
      // Malformed: a password with an unencoded "/", "?" or "#" (the whole authority goes).
      {"Unsupported proxy syntax in 'http://user:Sec/ret99@127.0.0.1:3128'", "",
       "Unsupported proxy syntax in 'http://********@127.0.0.1:3128'"},
      {"Unsupported proxy syntax in 'http://user:Sec?ret99@127.0.0.1:3128'",
       "http://user:Sec?ret99@127.0.0.1:3128",
       "Unsupported proxy syntax in 'http://********@127.0.0.1:3128'"},
      {"proxy=user:Sec#ret99@127.0.0.1:3128 refused", "", "********@127.0.0.1:3128 refused"},
      {"GET http://127.0.0.1:1/a@b: Could not connect", "", "GET http://********@b: Could not connect"},
      // No secrets: unchanged.
      {"GET http://127.0.0.1/a@b: Could not connect", "", "GET http://127.0.0.1/a@b: Could not connect"},
      {"user@host refused", "", "user@host refused"},
      {"Could not resolve proxy: proxy.invalid", "http://127.0.0.1:3128",
       "Could not resolve proxy: proxy.invalid"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    std::string_view known[] = {c.known};
    EXPECT_EQ(RedactUrls(c.text, known), c.shown) << c.text;
  }
}

}  // namespace
}  // namespace corvantis::log
