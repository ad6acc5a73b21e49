/*
 * Implements the configuration record's output forms and the docker-host mount check. TagStrings
 * feeds String, which masks the API key and redacts proxy URLs, while to_json writes every field,
 * key included. DockerPath asks a DockerHostProbe, which caches its stat result under its mutex.
 * The probe's copy operations carry that cached result and its timestamp over, so a copy keeps the
 * original's recheck schedule.
 */
#include "common/conf/config.h"

#include <fmt/format.h>

#include "common/log/log.h"
#include "common/log/redact.h"
#include "common/platform/files.h"
#include "common/platform/paths.h"
#include "common/sync/mutex.h"

namespace corvantis::conf {

std::string BadFormatError::Text() const {
  return fmt::format("Bad format for configuration key ({}): {}", Key, Message);
}

corvantis::Error BadFormatError::ToError() const { return corvantis::Error(Text(), ErrorKind::kBadFormat); }

Config::Config(DockerHostOptions dockerHost) : dockerHost_(std::move(dockerHost)) {}

// options_ is copied in the initializer list without o's lock; only the cached probe result is
// read under it.
DockerHostProbe::DockerHostProbe(const DockerHostProbe& o) : options_(o.options_) {
  sync::MutexLock lock(o.mu_);
  lastCheck_ = o.lastCheck_;
  mounted_ = o.mounted_;
}

DockerHostProbe& DockerHostProbe::operator=(const DockerHostProbe& o) {
  if (this == &o) return *this;
  // One lock at a time: two probes assigned to each other at once cannot deadlock.
  std::optional<std::chrono::steady_clock::time_point> lastCheck;
  bool mounted;
  {
    sync::MutexLock lock(o.mu_);
    lastCheck = o.lastCheck_;
    mounted = o.mounted_;
  }
  sync::MutexLock lock(mu_);
  options_ = o.options_;
  lastCheck_ = lastCheck;
  mounted_ = mounted;
  return *this;
}

// Holds the lock for the whole check, probe included, so concurrent callers share one probe.
bool DockerHostProbe::Mounted() const {
  sync::MutexLock lock(mu_);
  auto now = options_.now();
  // With recheckAfter at 5 minutes and a last check at t, a call at t+4min returns the cached
  // answer and a call at t+6min stats root again. lastCheck_ is set before the stat, so a failed
  // stat still counts as a check.
  if (!lastCheck_ || now - *lastCheck_ > options_.recheckAfter) {
    lastCheck_ = now;
    auto info = platform::Stat(options_.root);
    // A failed Stat (empty result) and a root that is not a directory both count as not mounted.
    mounted_ = info && info->IsDir();
    if (!mounted_)
      log::Error().Println("/host is not mounted -- only the running container will be monitored");
  }
  return mounted_;
}

std::vector<std::string> Config::TagStrings() const {
  std::vector<std::string> out;
  // Records without ordered keys fall back to std::map order, which is sorted by key.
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
  // Outside docker mode the probe is never consulted, so no stat or log happens.
  if (!Docker || !dockerHost_.Mounted()) return std::string(location);
  return platform::JoinPath(dockerHost_.Root(), location);
}

std::string Config::String() const {
  std::vector<std::string> tags = TagStrings();
  return fmt::format(
      "account={} apikey=******** intake={} tags=[{}] docker={} kubernetes={} canary={} projects=[{}] "
      "http_proxy={} https_proxy={}",
      Account, Intake, fmt::join(tags, " "), Docker, Kubernetes, Canary, fmt::join(Projects, " "),
      log::RedactUrl(HttpProxy), log::RedactUrl(HttpsProxy));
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

}  // namespace corvantis::conf
