#include "common/conf/config.h"

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/platform/files.h"
#include "common/platform/paths.h"

namespace corvantis::conf {

std::string BadFormatError::Text() const {
  return fmt::format("Bad format for configuration key ({}): {}", Key, Message);
}

corvantis::Error BadFormatError::ToError() const { return corvantis::Error(Text(), ErrorKind::kBadFormat); }

Config::Config(DockerHostOptions dockerHost) : dockerHost_(std::move(dockerHost)) {}

Config::Config(const Config& o)
    : Account(o.Account),
      Key(o.Key),
      Intake(o.Intake),
      Tags(o.Tags),
      Docker(o.Docker),
      Kubernetes(o.Kubernetes),
      OrderedTagKeys(o.OrderedTagKeys),
      Canary(o.Canary),
      Projects(o.Projects),
      HttpProxy(o.HttpProxy),
      HttpsProxy(o.HttpsProxy),
      dockerHost_(o.dockerHost_) {
  std::lock_guard<std::mutex> lock(o.dockerHostCheckMutex);
  lastDockerHostCheck = o.lastDockerHostCheck;
  dockerHostExists = o.dockerHostExists;
}

Config& Config::operator=(const Config& o) {
  if (this == &o) return *this;
  Account = o.Account;
  Key = o.Key;
  Intake = o.Intake;
  Tags = o.Tags;
  Docker = o.Docker;
  Kubernetes = o.Kubernetes;
  OrderedTagKeys = o.OrderedTagKeys;
  Canary = o.Canary;
  Projects = o.Projects;
  HttpProxy = o.HttpProxy;
  HttpsProxy = o.HttpsProxy;
  std::scoped_lock lock(dockerHostCheckMutex, o.dockerHostCheckMutex);
  dockerHost_ = o.dockerHost_;
  lastDockerHostCheck = o.lastDockerHostCheck;
  dockerHostExists = o.dockerHostExists;
  return *this;
}

std::vector<std::string> Config::TagStrings() const {
  std::vector<std::string> out;
  if (OrderedTagKeys.empty()) {
    for (const auto& [key, value] : Tags) out.push_back(fmt::format("{}:{}", key, value));
    return out;
  }
  for (const std::string& key : OrderedTagKeys) {
    if (auto it = Tags.find(key); it != Tags.end()) out.push_back(fmt::format("{}:{}", key, it->second));
  }
  return out;
}

std::string Config::DockerPath(std::string_view location) const {
  if (!Docker || !checkDockerHost()) return std::string(location);
  return platform::JoinPath(dockerHost_.root, location);
}

// Holds the lock for the whole check, probe included, so concurrent callers share one probe.
bool Config::checkDockerHost() const {
  std::lock_guard<std::mutex> lock(dockerHostCheckMutex);
  auto now = std::chrono::steady_clock::now();
  if (!lastDockerHostCheck || now - *lastDockerHostCheck > dockerHost_.recheckAfter) {
    lastDockerHostCheck = now;
    auto info = platform::Stat(dockerHost_.root);
    dockerHostExists = info && info->IsDir();
    if (!dockerHostExists)
      log::Error().Println("/host is not mounted -- only the running container will be monitored");
  }
  return dockerHostExists;
}

std::string Config::String() const {
  std::vector<std::string> tags = TagStrings();
  return fmt::format(
      "account={} apikey=******** intake={} tags=[{}] docker={} kubernetes={} canary={} projects=[{}] "
      "http_proxy={} https_proxy={}",
      Account, Intake, fmt::join(tags, " "), Docker, Kubernetes, Canary, fmt::join(Projects, " "),
      RedactProxy(HttpProxy), RedactProxy(HttpsProxy));
}

void to_json(nlohmann::ordered_json& j, const Config& c) {
  nlohmann::ordered_json tags = nlohmann::ordered_json::object();
  for (const auto& [key, value] : c.Tags) tags[key] = value;  // std::map: sorted keys
  j = nlohmann::ordered_json::object();
  j["account"] = c.Account;
  j["key"] = c.Key;
  j["intake"] = c.Intake;
  j["tags"] = std::move(tags);
  j["docker"] = c.Docker;
  j["kubernetes"] = c.Kubernetes;
  j["orderedTags"] = nlohmann::ordered_json(c.OrderedTagKeys);
  j["canary"] = c.Canary;
  j["projects"] = nlohmann::ordered_json(c.Projects);
  j["httpProxy"] = c.HttpProxy;
  j["httpsProxy"] = c.HttpsProxy;
}

std::string RedactProxy(std::string_view proxy) {
  size_t start = 0;
  if (size_t scheme = proxy.find("://"); scheme != std::string_view::npos) start = scheme + 3;
  size_t end = proxy.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = proxy.size();
  std::string_view authority = proxy.substr(start, end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(proxy);
  size_t colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos) return std::string(proxy);
  return fmt::format("{}********{}", proxy.substr(0, start + colon + 1), proxy.substr(start + at));
}

}  // namespace corvantis::conf
