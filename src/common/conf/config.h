// The agent's configuration record and its loader.
//
// Load reads the INI-style configuration file, lets the CORVANTIS_* environment variables override
// most keys, validates every value and returns either a complete, new Config or one error: a
// BadFormatError (ErrorKind::kBadFormat) for a bad or missing required key, or the file reader's error.
//
// Sharing: a Config is shared by several tasks (registrar, module manager, module supervisors, the
// configuration updater) and read without locking; only the configuration updater replaces its public
// fields, in place, by assigning a newer record. The docker-host state is the one part with a lock:
// DockerPath may be called from any task at any time.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors/error.h"

namespace corvantis::conf {

// The validation error of one configuration key. Its text names the key and the message, never the
// value (which may be a secret).
struct BadFormatError {
  static constexpr std::string_view kFormattedIncorrectly = "formatted incorrectly";
  static constexpr std::string_view kNotBoolean = "does not parse to boolean";
  static constexpr std::string_view kMissing = "missing from env and config";
  static constexpr std::string_view kNotParsed = "not found in env and not parsed from config";

  std::string Key;      // the file key, or the environment variable's name when its value is at fault
  std::string Value;    // the rejected value; empty when the key is missing
  std::string Message;  // one of the four messages above

  // "Bad format for configuration key (<Key>): <Message>"
  std::string Text() const;
  // The same as an Error of kind kBadFormat.
  corvantis::Error ToError() const;
};

// Where DockerPath looks for the host's file system, and how often it looks again.
struct DockerHostOptions {
  std::string root = "/host";
  std::chrono::nanoseconds recheckAfter = std::chrono::minutes(5);
  // The clock recheckAfter is measured by; tests move it forward themselves.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

class Config {
 public:
  std::string Account;                      // a lower-case UUID
  std::string Key;                          // the API key: a secret, never logged
  std::string Intake;                       // base URL of the intake service
  std::map<std::string, std::string> Tags;  // tag key -> tag value
  bool Docker = false;                      // the host's file system is expected under "/host"
  std::string Kubernetes;                   // cluster name; empty outside kubernetes mode
  std::vector<std::string> OrderedTagKeys;  // the tag keys in order of first appearance
  bool Canary = false;
  std::vector<std::string> Projects;  // lower-case UUIDs
  std::string HttpProxy;              // empty if none
  std::string HttpsProxy;             // empty if none

  explicit Config(DockerHostOptions dockerHost = {});
  // Copies take the public fields and the docker-host state of `o` as it stands.
  Config(const Config& o);
  Config& operator=(const Config& o);

  // The tags as "key:value" texts: in the order of OrderedTagKeys (keys missing from Tags skipped), or,
  // for a record without ordered keys, every entry of Tags.
  std::vector<std::string> TagStrings() const;

  // `location` as seen from inside a container: in docker mode with the host's file system mounted,
  // the root ("/host") joined with `location`; otherwise `location` unchanged. The mount is probed at
  // most once per recheckAfter per record; a missing mount is logged at Error on each probe.
  std::string DockerPath(std::string_view location) const;

  // One diagnostic line: "account=... apikey=******** intake=... tags=[k:v ...] docker=false
  // kubernetes=... canary=false projects=[...] http_proxy=... https_proxy=...". The API key never
  // appears, nor does a password inside a proxy URL.
  std::string String() const;

 private:
  bool checkDockerHost() const;

  DockerHostOptions dockerHost_;
  mutable std::mutex dockerHostCheckMutex;
  // When the mount was last probed; empty for never.
  mutable std::optional<std::chrono::steady_clock::time_point>
      lastDockerHostCheck;                // guarded by dockerHostCheckMutex
  mutable bool dockerHostExists = false;  // guarded by dockerHostCheckMutex
};

// The JSON form: the eleven public fields under "account", "key", "intake", "tags" (keys sorted),
// "docker", "kubernetes", "orderedTags", "canary", "projects", "httpProxy", "httpsProxy", in this order,
// none omitted. It carries the real API key: it is meant for the agent's modules, not for log lines.
void to_json(nlohmann::ordered_json& j, const Config& c);

// Reads and validates the configuration file `filename` with its environment overrides.
std::expected<Config, Error> Load(const std::string& filename);

}  // namespace corvantis::conf
