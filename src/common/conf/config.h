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
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/errors/error.h"
#include "common/sync/mutex.h"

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

// Whether the host's file system is mounted at DockerHostOptions::root: probed at most once per
// recheckAfter, shared by concurrent callers. A copy takes the other's last probe as it stands.
class DockerHostProbe {
 public:
  explicit DockerHostProbe(DockerHostOptions options = {}) : options_(std::move(options)) {}
  DockerHostProbe(const DockerHostProbe& o);
  DockerHostProbe& operator=(const DockerHostProbe& o);

  // Probes when the last probe is older than recheckAfter (a missing mount is logged at Error then).
  bool Mounted() const;
  const std::string& Root() const { return options_.root; }

 private:
  DockerHostOptions options_;
  mutable sync::Mutex mu_;
  // When the mount was last probed; empty for never.
  mutable std::optional<std::chrono::steady_clock::time_point> lastCheck_ GUARDED_BY(mu_);
  mutable bool mounted_ GUARDED_BY(mu_) = false;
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
  DockerHostProbe dockerHost_;
};

// The JSON form: the eleven public fields under "account", "key", "intake", "tags" (keys sorted),
// "docker", "kubernetes", "orderedTags", "canary", "projects", "httpProxy", "httpsProxy", in this order,
// none omitted. It carries the real API key: it is meant for the agent's modules, not for log lines.
void to_json(nlohmann::ordered_json& j, const Config& c);

// Reads and validates the configuration file `filename` with its environment overrides.
std::expected<Config, Error> Load(const std::string& filename);

// The warning for a configuration file that gives its secret away: "Configuration file <filename> is
// readable by other users and holds the API key" when the file holds a non-empty "apikey" and its
// permissions let users other than its owner and its group read it; absent otherwise, also when the file
// cannot be looked at (Load reports that). Callers give it once for each load of the file.
std::optional<std::string> KeyExposure(const std::string& filename);

}  // namespace corvantis::conf
