/*
 * Parses the base program's command line into BaseFlags, using the usual single-dash flag syntax,
 * and builds the usage listing from the same kFlags table. ParseBaseFlagsFrom looks each
 * argument's name up in kFlags and sets the matching field. On an error it returns the error text
 * followed by the usage listing instead of exiting. ParseBaseFlags wraps it for the entry point:
 * it prints that text and exits with status 2.
 */
#include "common/bootstrap/flags.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <limits>
#include <optional>

#include "common/platform/paths.h"
#include "common/text/text.h"

namespace corvantis::bootstrap {

using flags::BaseFlags;

namespace {

enum class Kind { kText, kInt, kBool };

struct FlagDef {
  std::string_view name;
  Kind kind;
  std::string_view help;
  std::string_view defaultText;  // shown in the usage listing when not empty/false
};

// The example of a log file path is this platform's own.
const std::string kLogHelp = fmt::format(
    "Where the application logs should be put ('stdout', 'stderr', 'discard', 'syslog', "
    "'syslog:tcp:localhost:1234', 'eventlog', 'eventlog:localhost', or a file path like {}",
    platform::kLogFileExamples);

// Each row's setter is chosen by name in ParseBaseFlagsFrom, so a new row also needs a branch
// there: a boolean name with no branch falls through to Canary, and a text name with no branch
// falls through to DataDir.
const FlagDef kFlags[] = {
    {"log", Kind::kText, kLogHelp, "stdout"},
    {"verbose", Kind::kInt,
     "How verbose the logging should be (0=none 1=fatal 2=error 3=warn 4=info 5=debug 6=trace)", "4"},
    {"config", Kind::kText, "Location of the config file with API key, secret, etc.", ""},
    {"datadir", Kind::kText, "Location of the data directory. Must exist and be writable.", ""},
    {"version", Kind::kBool, "Prints the version and exits.", ""},
    {"check-config", Kind::kBool, "Checks configuration is valid, and exits", ""},
    {"check-connection", Kind::kBool, "Checks connectivity with intake service, and exits", ""},
    {"canary", Kind::kBool, "Enables canary-flag development.", ""},
    {"status", Kind::kBool,
     "Prints the state of the agent running with -datadir and exits (0 healthy, 1 unhealthy, 3 not running)",
     ""},
    {"json", Kind::kBool, "With -status: prints the agent's state file as it is", ""},
};

// Each flag gives two lines, e.g. "  -log string" and then the help after a tab, ending in
// (default "stdout"). Booleans get no type word, and a text default is quoted while an integer
// default is not.
std::string Usage(std::string_view program) {
  std::string out = fmt::format("Usage of {}:\n", program);
  for (const FlagDef& f : kFlags) {
    std::string_view type = f.kind == Kind::kText ? " string" : f.kind == Kind::kInt ? " int" : "";
    out += fmt::format("  -{}{}\n    \t{}", f.name, type, f.help);
    if (!f.defaultText.empty()) {
      out += f.kind == Kind::kText ? fmt::format(" (default \"{}\")", f.defaultText)
                                   : fmt::format(" (default {})", f.defaultText);
    }
    out += "\n";
  }
  return out;
}

// Integers as the usual flag parsers take them: optional sign, then decimal, 0x hexadecimal, 0o or
// leading-0 octal, or 0b binary digits, with single underscores allowed between digits after a prefix.
std::optional<long long> ParseInt(std::string_view v) {
  bool negative = false;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    negative = v[0] == '-';
    v.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // A bare leading 0 means octal, so "010" is 8 and "08" is rejected; "0" alone stays decimal
  // zero.
  if (v.size() > 1 && v[0] == '0') {
    char p = static_cast<char>(v[1] | 0x20);
    if (p == 'x')
      base = 16, v.remove_prefix(2), prefixed = true;
    else if (p == 'o')
      base = 8, v.remove_prefix(2), prefixed = true;
    else if (p == 'b')
      base = 2, v.remove_prefix(2), prefixed = true;
    else
      base = 8, v.remove_prefix(1), prefixed = true;
  }
  if (v.empty()) return std::nullopt;
  unsigned long long value = 0;
  // Starting as true rejects an underscore before the first digit, and the check after the loop
  // rejects one after the last digit, so only single underscores between digits pass.
  bool lastUnderscore = true;
  for (char c : v) {
    if (c == '_') {
      if (!prefixed || lastUnderscore) return std::nullopt;
      lastUnderscore = true;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'z')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z')
      d = c - 'A' + 10;
    else
      return std::nullopt;
    if (d >= base) return std::nullopt;
    // Stops before multiplying once value exceeds 2^63/base, so value*base+d stays at or below
    // 2^63+base-1 and cannot wrap. For base 10 the limit is 922337203685477580.
    if (value > (static_cast<unsigned long long>(1) << 63) / static_cast<unsigned>(base)) return std::nullopt;
    value = value * static_cast<unsigned>(base) + static_cast<unsigned>(d);
    lastUnderscore = false;
  }
  if (lastUnderscore) return std::nullopt;
  constexpr unsigned long long kLimit = static_cast<unsigned long long>(1) << 63;
  // A magnitude of exactly 2^63 is allowed only with a minus sign ("-9223372036854775808"). It
  // maps to the minimum directly because its negation does not fit in long long.
  if (negative) {
    if (value > kLimit) return std::nullopt;
    return value == kLimit ? std::numeric_limits<long long>::min() : -static_cast<long long>(value);
  }
  if (value >= kLimit) return std::nullopt;
  return static_cast<long long>(value);
}

}  // namespace

std::expected<BaseFlags, FlagsRejected> ParseBaseFlagsFrom(std::string_view program,
                                                           std::span<const std::string> args) {
  BaseFlags flags;
  auto reject = [&](const std::string& error) {
    return std::unexpected(FlagsRejected{error + "\n" + Usage(program)});
  };
  for (size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // A lone "-" or any argument not starting with '-' ends parsing; the arguments after it are
    // not read.
    if (arg.size() < 2 || arg[0] != '-') break;  // the first non-flag ends the flags
    size_t dashes = arg[1] == '-' ? 2 : 1;
    if (dashes == 2 && arg.size() == 2) break;  // "--" ends the flags
    std::string_view body = arg.substr(dashes);
    if (body.empty() || body[0] == '-' || body[0] == '=')
      return reject(fmt::format("bad flag syntax: {}", arg));
    std::optional<std::string_view> value;
    // Splits at the first '=', so the value may be empty or may itself contain '='.
    if (size_t eq = body.find('='); eq != std::string_view::npos) {
      value = body.substr(eq + 1);
      body = body.substr(0, eq);
    }
    const FlagDef* def = nullptr;
    for (const FlagDef& f : kFlags) {
      if (f.name == body) def = &f;
    }
    if (def == nullptr) {
      // Help is returned as a rejection that carries only the listing, so ParseBaseFlags prints it
      // and exits with status 2, like any other error.
      if (body == "h" || body == "help") return std::unexpected(FlagsRejected{Usage(program)});
      return reject(fmt::format("flag provided but not defined: -{}", body));
    }
    // Booleans never take the next argument: "-status false" sets Status and then stops at "false"
    // as a non-flag. Only "-status=false" turns it off.
    if (def->kind == Kind::kBool) {
      bool b = true;
      if (value) {
        auto parsed = text::ParseBool(*value);
        if (!parsed)
          return reject(fmt::format("invalid boolean value \"{}\" for -{}: parse error", *value, body));
        b = *parsed;
      }
      if (body == "version")
        flags.Version = b;
      else if (body == "check-config")
        flags.CheckConfig = b;
      else if (body == "check-connection")
        flags.CheckConnection = b;
      else if (body == "status")
        flags.Status = b;
      else if (body == "json")
        flags.Json = b;
      else
        flags.Canary = b;
      continue;
    }
    // Other flags take the next argument whatever it looks like, so "-log -verbose" sets Log to
    // "-verbose". A repeated flag keeps its last value.
    if (!value) {
      if (i + 1 >= args.size()) return reject(fmt::format("flag needs an argument: -{}", body));
      value = args[++i];
    }
    if (def->kind == Kind::kInt) {
      auto parsed = ParseInt(*value);
      if (!parsed) return reject(fmt::format("invalid value \"{}\" for flag -{}: parse error", *value, body));
      flags.Verbosity = *parsed;
    } else if (body == "log") {
      flags.Log = *value;
    } else if (body == "config") {
      flags.ConfigFile = *value;
    } else {
      flags.DataDir = *value;
    }
  }
  // Without a data directory there is no agent to report on; "not running" would be a wrong answer.
  if (flags.Status && flags.DataDir.empty())
    return reject("-status needs -datadir: the data directory of the agent");
  return flags;
}

namespace {

std::string ProgramName(int argc, char** argv) {
  return argc > 0 ? std::filesystem::path(argv[0]).filename().string() : "corvantis";
}

}  // namespace

void PrintUsage(int argc, char** argv) { std::cerr << Usage(ProgramName(argc, argv)) << std::flush; }

BaseFlags ParseBaseFlags(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string program = ProgramName(argc, argv);
  auto parsed = ParseBaseFlagsFrom(program, args);
  if (!parsed) {
    // The message already ends with the usage listing.
    std::cerr << parsed.error().message << std::flush;
    std::exit(2);
  }
  return std::move(*parsed);
}

}  // namespace corvantis::bootstrap
