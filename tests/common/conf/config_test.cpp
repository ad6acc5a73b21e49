#include "common/conf/config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/platform/paths.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace corvantis::conf {
namespace {

using testsupport::LogCapture;
using testsupport::TempDir;
using namespace std::chrono_literals;

constexpr const char* kNotMounted = "/host is not mounted -- only the running container will be monitored";

Config Sample() {
  Config c;
  c.Account = "0123abcd-4567-89ef-0123-456789abcdef";
  c.Key = "secret-key-0123456789-abcdef";
  c.Intake = "https://intake.corvantis.test/v1";
  c.Tags = {{"b", "3"}, {"a", "1"}};
  c.OrderedTagKeys = {"b", "a"};
  c.Docker = true;
  c.Kubernetes = "east";
  c.Canary = false;
  c.Projects = {"11111111-2222-3333-4444-555555555555", "aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"};
  c.HttpProxy = "http://user:pa55@127.0.0.1:3128";
  c.HttpsProxy = "http://127.0.0.1:3129";
  return c;
}

TEST(ConfigTest, JsonFormHasElevenKeysInOrder) {
  nlohmann::ordered_json full = Sample();
  EXPECT_EQ(full.dump(),
            R"({"account":"0123abcd-4567-89ef-0123-456789abcdef","key":"secret-key-0123456789-abcdef",)"
            R"("intake":"https://intake.corvantis.test/v1","tags":{"a":"1","b":"3"},"docker":true,)"
            R"("kubernetes":"east","orderedTags":["b","a"],"canary":false,)"
            R"("projects":["11111111-2222-3333-4444-555555555555","aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee"],)"
            R"("httpProxy":"http://user:pa55@127.0.0.1:3128","httpsProxy":"http://127.0.0.1:3129"})");

  nlohmann::ordered_json empty = Config();
  EXPECT_EQ(empty.dump(),
            R"({"account":"","key":"","intake":"","tags":{},"docker":false,"kubernetes":"","orderedTags":[],)"
            R"("canary":false,"projects":[],"httpProxy":"","httpsProxy":""})");
}

TEST(ConfigTest, StringMasksTheKeyAndProxyPasswords) {
  EXPECT_EQ(
      Sample().String(),
      "account=0123abcd-4567-89ef-0123-456789abcdef apikey=******** intake=https://intake.corvantis.test/v1 "
      "tags=[b:3 a:1] docker=true kubernetes=east canary=false "
      "projects=[11111111-2222-3333-4444-555555555555 aaaaaaaa-bbbb-cccc-dddd-eeeeeeeeeeee] "
      "http_proxy=http://user:********@127.0.0.1:3128 https_proxy=http://127.0.0.1:3129");

  // Keys that also occur elsewhere in the record, or that are empty or tiny, never show.
  const struct {
    const char* name;
    std::string key;
  } cases[] = {
      {"ordinary", "abcdefghijklmnopqrstuvwxyz"},
      {"looks like an account", "0123abcd-4567-89ef-0123-456789abcdef-key"},
      {"multi-byte",
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9"
       "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    Config config = Sample();
    config.Account = "x";
    config.Key = c.key;
    std::string text = config.String();
    EXPECT_EQ(text.find(c.key), std::string::npos) << c.name;
    EXPECT_NE(text.find(" apikey=******** "), std::string::npos) << c.name;
  }

  // However malformed a proxy URL, its password never shows (a "/", "?" or "#" in it, unencoded).
  const struct {
    const char* proxy;
    const char* shown;
  } proxies[] = {
      {"http://user:Sec/ret99@127.0.0.1:3128", "http://********@127.0.0.1:3128"},
      {"http://user:Sec?ret99@127.0.0.1:3128", "http://********@127.0.0.1:3128"},
      {"http://user:Sec#ret99@127.0.0.1:3128", "http://********@127.0.0.1:3128"},
      {"user:Sec/ret99@127.0.0.1:3128", "********@127.0.0.1:3128"},
  };
  for (const auto& p : proxies) {
    Config config = Sample();
    config.HttpProxy = p.proxy;
    config.HttpsProxy = p.proxy;
    std::string text = config.String();
    EXPECT_EQ(text.find("Sec"), std::string::npos) << text;
    EXPECT_TRUE(text.ends_with(fmt::format(" http_proxy={} https_proxy={}", p.shown, p.shown))) << text;
  }
}

TEST(ConfigTest, TagStrings) {
  const struct {
    const char* name;
    std::map<std::string, std::string> tags;
    std::vector<std::string> ordered;
    std::vector<std::string> want;
  } cases[] = {
      {"in the order of the ordered keys", {{"a", "1"}, {"b", "3"}}, {"b", "a"}, {"b:3", "a:1"}},
      {"ordered keys missing from the map skipped", {{"a", "1"}}, {"b", "a"}, {"a:1"}},
      {"no tags", {}, {}, {}},
  };
  for (const auto& c : cases) {
    Config config;
    config.Tags = c.tags;
    config.OrderedTagKeys = c.ordered;
    EXPECT_EQ(config.TagStrings(), c.want) << c.name;
  }
  // A record without ordered keys lists every tag, in no fixed order.
  Config unordered;
  unordered.Tags = {{"x", "1"}, {"y", "2"}};
  std::vector<std::string> all = unordered.TagStrings();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"x:1", "y:2"}));
}

class DockerPathTest : public ::testing::Test {
 protected:
  TempDir dir_;
  LogCapture logs_;
};

TEST_F(DockerPathTest, JoinsTheHostRootOnlyWhenMounted) {
  std::filesystem::create_directory(dir_.path() / "host");
  testsupport::WriteFile(dir_.path() / "file", "");
  const std::string mounted = dir_.File("host");
  // The locations below the mount as written here with slashes, in the platform's own separators.
  const auto native = [](std::string path) {
    std::replace(path.begin(), path.end(), '/', platform::kPathSeparator);
    return path;
  };
  const struct {
    const char* name;
    bool docker;
    std::string root;
    std::string location;
    std::string want;
    int errors;
  } cases[] = {
      {"not in docker mode: no probe", false, dir_.File("missing"), "/var/log", "/var/log", 0},
      {"mounted", true, mounted, "/var/log/syslog", mounted + native("/var/log/syslog"), 0},
      {"mounted, relative location", true, mounted, "proc/1/", mounted + native("/proc/1"), 0},
      {"mounted, location cleaned", true, mounted, "/a/./b/../c//x", mounted + native("/a/c/x"), 0},
      {"not mounted", true, dir_.File("missing"), "/var/log", "/var/log", 1},
      {"a file is no mount", true, dir_.File("file"), "/var/log", "/var/log", 1},
  };
  for (const auto& c : cases) {
    logs_.Clear();
    Config config(DockerHostOptions{c.root, std::chrono::minutes(5)});
    config.Docker = c.docker;
    EXPECT_EQ(config.DockerPath(c.location), c.want) << c.name;
    EXPECT_EQ(config.DockerPath(c.location), c.want) << c.name;
    // Within the interval the second call does not probe again.
    EXPECT_EQ(logs_.Count("ERROR", kNotMounted), c.errors) << c.name;
  }
}

TEST_F(DockerPathTest, ProbesAgainAfterTheInterval) {
  const std::string root = dir_.File("host");
  const auto start = std::chrono::steady_clock::now();
  std::chrono::milliseconds passed{0};
  Config config(DockerHostOptions{root, 20ms, [&] { return start + passed; }});
  config.Docker = true;
  EXPECT_EQ(config.DockerPath("/x"), "/x");
  std::filesystem::create_directory(root);
  passed = 20ms;
  EXPECT_EQ(config.DockerPath("/x"), "/x");  // the last probe still holds for the whole interval
  EXPECT_EQ(logs_.Count("ERROR", kNotMounted), 1);
  const Config copy = config;  // a copy carries the last probe and its time
  EXPECT_EQ(copy.DockerPath("/x"), "/x");
  EXPECT_EQ(logs_.Count("ERROR", kNotMounted), 1);
  EXPECT_EQ(copy.Account, config.Account);

  passed = 21ms;
  EXPECT_EQ(config.DockerPath("/x"), root + platform::kPathSeparator + "x");
  EXPECT_EQ(logs_.Count("ERROR", kNotMounted), 1);
}

TEST_F(DockerPathTest, AssigningANewerRecordProbesAgain) {
  Config live(DockerHostOptions{dir_.File("host"), std::chrono::minutes(5)});
  live.Docker = true;
  EXPECT_EQ(live.DockerPath("/x"), "/x");
  std::filesystem::create_directory(dir_.path() / "host");

  Config newer(DockerHostOptions{dir_.File("host"), std::chrono::minutes(5)});
  newer.Docker = true;
  newer.Account = "newer";
  live = newer;
  EXPECT_EQ(live.Account, "newer");
  EXPECT_EQ(live.DockerPath("/x"), dir_.File("host") + platform::kPathSeparator + "x");
}

TEST_F(DockerPathTest, ConcurrentCallersShareOneProbe) {
  Config config(DockerHostOptions{dir_.File("missing"), std::chrono::minutes(5)});
  config.Docker = true;
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) EXPECT_EQ(config.DockerPath("/y"), "/y");
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(logs_.Count("ERROR", kNotMounted), 1);
}

}  // namespace
}  // namespace corvantis::conf
