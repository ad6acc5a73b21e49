// The registration: what the intake service answers to a check-in, and the record the agent keeps of it
// in "agent-registration.json".
//
// A CheckinResponse is decoded from the reply body; a Registration is that response plus the token from
// the reply's "Vexa-Auth" header, the system identifier and the account it was obtained for. The
// registrar holds the current Registration and hands the same object to its listeners, which only read
// it; it is therefore shared as std::shared_ptr<const Registration> and never changed once shared.
//
// The file's form is compact JSON with the registration's keys at the top level in a fixed order:
//   {"agent":..,"configModule":..,"modules":..,"checkinIn":..,"expiration":..,"account":..,
//    "*auth*":..,"*system*":..,"*account*":..}
// Absent references are null, module names and the objects inside "settings" are sorted.
//
// Times: the expiry is a datetime::Time, which holds any RFC 3339 date-time of years 0001 to 9999 as
// written. A reply without "expiration" leaves the zero date-time (year 1), which is already expired
// and is written back as "0001-01-01T00:00:00Z".
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/datetime/datetime.h"
#include "common/errors/error.h"
#include "tessary/location/location.h"

namespace corvantis::tessary::registrar {

// The location record lives in its own package (see location.h); the registration refers to it here by
// its registrar name.
using location::ModuleLocation;

struct ModuleInfo {
  bool Enabled = false;                    // "enabled"
  std::optional<ModuleLocation> Location;  // "location"
  nlohmann::json Settings;                 // "settings": any JSON value, handed to the module as is

  bool operator==(const ModuleInfo&) const = default;
};

struct CheckinResponseAccount {
  bool Disabled = false;  // "disabled": the service wants every module stopped

  bool operator==(const CheckinResponseAccount&) const = default;
};

// A module name maps to null when the service sent no settings for it this time.
using ModuleMap = std::map<std::string, std::optional<ModuleInfo>>;

struct CheckinResponse {
  std::string Agent;                              // "agent"
  std::optional<ModuleLocation> ConfigModule;     // "configModule"
  std::optional<ModuleMap> Modules;               // "modules"
  int64_t CheckinIn = 0;                          // "checkinIn": seconds
  datetime::Time Expiration;                      // "expiration"; the zero date-time when missing
  std::optional<CheckinResponseAccount> Account;  // "account"

  bool operator==(const CheckinResponse&) const = default;
};

struct Registration : CheckinResponse {
  std::string Auth;       // "*auth*": the "Vexa-Auth" token, a secret
  std::string SystemId;   // "*system*"
  std::string AccountId;  // "*account*"

  // True when `now` is strictly after Expiration; always true for the zero date-time.
  bool IsExpired(datetime::Time now) const;
  bool IsExpired() const;
  // The file's JSON form with "*auth*" shown as eight asterisks: for log lines.
  std::string String() const;

  bool operator==(const Registration&) const = default;
};

// Decodes a reply body. Missing keys and nulls leave the zero value, unknown keys are ignored; a value of
// the wrong JSON type, a "checkinIn" that is not a 64-bit integer or an "expiration" that is not an
// RFC 3339 text fails the whole decoding.
std::expected<CheckinResponse, Error> DecodeCheckinResponse(std::string_view body);
// Decodes the file's form, with the same rules and the three starred keys. A token that could not be
// sent back (see IsUsableToken) reads as no token: the agent then checks in without one and the intake
// hands it a new one, where sending it would fail every check-in.
std::expected<Registration, Error> DecodeRegistration(std::string_view text);
// True when `token` can travel back in a "Vexa-Auth" field: visible ASCII only (the empty token too).
bool IsUsableToken(std::string_view token);
// The file's form (see above). Fails only for texts that are not valid UTF-8.
std::expected<std::string, Error> EncodeRegistration(const Registration& registration);

}  // namespace corvantis::tessary::registrar
