// The messages that travel between the agent and each module, and their line format.
//
// Every message, in both directions, is one line: messagePrefix, the message's JSON text in standard
// base64 with padding and without line breaks, and one line feed. A module line without the prefix is
// free text, which the agent copies to its own standard output.
//
// The JSON text is an object with exactly the keys "Registration", "Config", "Settings" and "Heartbeat",
// in this order, always present (null for an absent member):
//   {"Registration":null,"Config":null,"Settings":null,"Heartbeat":true}     <- a heartbeat
// Reading is lenient the way modules written in any language need: keys are matched without regard to
// letter case, unknown keys are ignored, absent keys leave members absent or false, and carriage
// returns and line feeds inside the base64 text are skipped (so a module may end lines with CR LF).
//
// A ProtocolMessage is a plain value: copy it, move it, hand it between tasks.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "common/conf/config.h"
#include "common/datetime/datetime.h"
#include "common/errors/error.h"

namespace corvantis::ipc {

// The 12 bytes that open every message line.
inline constexpr std::string_view messagePrefix = "[[_IPC_]] | ";

// The agent's registration as far as modules need it. JSON: "Auth", "Agent", "SystemId", "Expiration"
// in this order, the expiration as an RFC 3339 date-time ("0001-01-01T00:00:00Z" when the registration has
// none). Auth is a secret: it never reaches a log line.
struct RegistrationData {
  std::string Auth;           // the registration's authentication token
  std::string Agent;          // the agent identifier returned at check-in
  std::string SystemId;       // the machine's system identifier
  datetime::Time Expiration;  // when the registration expires; the zero date-time when it has none

  bool operator==(const RegistrationData&) const = default;
};

void to_json(nlohmann::ordered_json& j, const RegistrationData& r);

struct ProtocolMessage {
  std::optional<RegistrationData> Registration;
  // The agent's configuration, API key included (its JSON form is conf::to_json).
  std::optional<conf::Config> Config;
  // The module's settings from the check-in response, passed through; null when absent.
  nlohmann::ordered_json Settings;
  bool Heartbeat = false;

  // The JSON text in base64 and one line feed (the prefix is not part of it). Fails when the JSON text
  // cannot be written (a text that is not valid UTF-8).
  std::expected<std::string, Error> Marshal() const;

  // Fills this record from `marshaled`: a line without the prefix, line feed included (its last byte is
  // dropped). Members not named by the line are left as they are. A base64 or JSON error is returned.
  Status Unmarshal(std::string_view marshaled);

  // Fills this record from the message's JSON text (what Unmarshal decodes from base64), as Unmarshal
  // does: a message made of plain members is read by a short cut, anything else by json::Parse.
  Status UnmarshalJson(std::string_view text);
  // The same without the short cut: json::Parse on the whole text, then each member. UnmarshalJson
  // gives the same record or the same error on every text; tests and the differential fuzz target hold
  // it to that.
  Status UnmarshalJsonWhole(std::string_view text);

  // True when Registration, Config and Settings are all present.
  bool HasInitialData() const;

  // The text form for log lines: the registration only as present or absent, the configuration in its
  // masked String() form, the settings as JSON and the heartbeat flag, e.g.
  // "{Registration:present Config:{account=... apikey=******** ...} Settings:{"a":1} Heartbeat:false}".
  std::string String() const;

  // Appends messagePrefix and the marshalled line to `out`, for writers that send the line in one write.
  Status AppendLine(std::string& out) const;
};

}  // namespace corvantis::ipc
