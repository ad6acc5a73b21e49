// Scenario: what the local intake simulator answers, read from a JSON file a person edits.
//
//   {
//     "account": "0f8fad5b-d9cb-469f-a165-70867728950e",   account in the check-in path (required)
//     "apiKey": "local-demo-key-0123456789abcdef",           the only key accepted (required)
//     "checkinIn": 60,                                       seconds until the next check-in (default 60)
//     "expiresIn": 86400,                                    registration lifetime in seconds (default 1 day)
//     "expiration": "2030-01-01T00:00:00Z",                  or a fixed expiry instead of "expiresIn"
//     "accountDisabled": false,                              "account": {"disabled": ...} in the reply
//     "modules": {                                           the modules offered, by name
//       "example": {
//         "version": "1.0.0",                                required
//         "enabled": true,                                   default true
//         "folder": "tools/example-module/archive",          packed into the module archive; omitted:
//                                                            no location is offered
//         "settings": {"interval": 10}                       handed to the module as is (default {})
//       },
//       "retired": null                                      offered as null
//     },
//     "configModule": {                                      optional agent upgrade offer
//       "version": "2.9.0-local",
//       "executable": "tools/agent-upgrade/corvantis-config" the agent program to offer; the archive gets
//                                                            it as "corvantis-config" and a manifest for
//                                                            this platform ("folder" may be given instead).
//     }                                                      An agent whose version text differs from
//                                                            "version" fetches it and hands over to it, so
//                                                            the program offered must report that version.
//   }
//
// Relative folders are resolved against the root directory given to LoadScenario (the scenario file's
// own directory by default). Every folder must exist and hold a "manifest.json" that decodes as a module
// manifest and names an executable that exists; the archive is packed when the scenario is loaded, and
// its MD5 goes into the reply. An "executable" must be an existing file. Unknown keys are errors, so a
// misspelt key is not silently ignored.
//
// A Scenario is an immutable value once loaded; the simulator shares it as shared_ptr<const Scenario>.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/datetime/datetime.h"
#include "common/errors/error.h"

namespace corvantis::intakesim {

// One packed module folder.
struct Archive {
  std::shared_ptr<const std::string> bytes;  // the gzip-compressed tar archive
  std::string md5;                           // of bytes, lower-case hexadecimal
  std::string folder;                        // the folder it was packed from, resolved
};

struct OfferedModule {
  std::string version;
  bool enabled = true;
  nlohmann::json settings = nlohmann::json::object();
  std::optional<Archive> archive;  // absent: the reply has no "location"
};

struct ConfigModuleOffer {
  std::string version;
  Archive archive;
};

struct Scenario {
  std::string file;  // where it was read from
  std::string account;
  std::string apiKey;
  std::int64_t checkinIn = 60;
  std::int64_t expiresIn = 86400;
  std::optional<datetime::Time> expiration;  // overrides expiresIn
  bool accountDisabled = false;
  // A module offered as null maps to an absent entry.
  std::map<std::string, std::optional<OfferedModule>> modules;
  std::optional<ConfigModuleOffer> configModule;
};

// The largest scenario file read.
inline constexpr size_t kMaxScenarioSize = 1 << 20;

// Reads, checks and packs a scenario. `root` resolves relative folders; empty: the file's directory.
// Errors read "scenario <file>: <what is wrong>".
std::expected<Scenario, Error> LoadScenario(const std::string& file, const std::string& root = "");

}  // namespace corvantis::intakesim
