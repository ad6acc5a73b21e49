/*
 * Tests ParseBaseFlagsFrom, which turns a program name and an argument list into a BaseFlags
 * record or an error whose message is a failure line followed by the usage text. It also tests
 * BaseFlags::ToModuleArgs and BaseFlags::ExeLocation. The parser cases are tables: each accepted
 * list is checked field by field against a Want whose defaults stand for every flag left out. The
 * module arguments are fed back through the parser to show that a child rebuilds the same record.
 */
#include "common/bootstrap/flags.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/platform/paths.h"
#include "support/temp_dir.h"

namespace corvantis::bootstrap {
namespace {

using flags::BaseFlags;

// The initialisers are the values the parser must give for an absent flag: log "stdout", verbosity
// 4, empty paths and every boolean false. A case therefore names only the fields it changes.
struct Want {
  std::string log = "stdout";
  long long verbosity = 4;
  std::string config = "";
  std::string datadir = "";
  bool version = false, checkConfig = false, checkConnection = false, canary = false;
  bool status = false, json = false;
};

// Values come either after "=" or as the next argument, with one or two dashes. The integer base
// follows the prefix, so "0x10" gives 16 and "010" gives 8. The last repeat of a flag wins.
// Parsing stops at the first non-flag, at "--" or at a lone "-", and the flags after it are left
// unparsed.
TEST(ParseBaseFlags, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    Want want;
  } cases[] = {
      {{}, {}},
      {{"-log", "stderr"}, {.log = "stderr"}},
      {{"--log", "stderr"}, {.log = "stderr"}},
      {{"-log=discard"}, {.log = "discard"}},
      {{"--log=discard"}, {.log = "discard"}},
      {{"-log="}, {.log = ""}},
      {{"-log", ""}, {.log = ""}},
      {{"-log", "-verbose"}, {.log = "-verbose"}},  // a value may look like a flag
      {{"-verbose", "6"}, {.verbosity = 6}},
      {{"-verbose=-1"}, {.verbosity = -1}},
      {{"-verbose", "0x10"}, {.verbosity = 16}},
      {{"-verbose", "010"}, {.verbosity = 8}},
      {{"-config", "/etc/c.ini", "-datadir", "/var/lib/c"},
       {.config = "/etc/c.ini", .datadir = "/var/lib/c"}},
      {{"-version"}, {.version = true}},
      {{"--check-config"}, {.checkConfig = true}},
      {{"-check-connection=true"}, {.checkConnection = true}},
      {{"-canary", "-canary=false"}, {.canary = false}},
      {{"-canary=1"}, {.canary = true}},
      {{"-canary=T"}, {.canary = true}},
      // A bare boolean does not take the next argument: "false" is the first non-flag and ends parsing.
      {{"-canary", "false", "-log", "x"}, {.canary = true}},
      {{"stray", "-version"}, {}},
      {{"-version", "--", "-canary"}, {.version = true}},
      {{"-", "-version"}, {}},
      {{"-log", "a", "-log", "b"}, {.log = "b"}},
      {{"-status", "-datadir", "/d"}, {.datadir = "/d", .status = true}},
      {{"--status", "-json", "--datadir=/d"}, {.datadir = "/d", .status = true, .json = true}},
      {{"-status=false", "-json=true"}, {.json = true}},
  };
  for (const auto& c : cases) {
    std::string shown;
    // Bracketing each argument keeps empty or spaced arguments visible in a failure message;
    // {"-log", ""} shows as "[-log][]".
    for (const auto& a : c.args) shown += "[" + a + "]";
    auto got = ParseBaseFlagsFrom("corvantis-config", c.args);
    ASSERT_TRUE(got.has_value()) << shown << ": " << got.error().message;
    EXPECT_EQ(got->Log, c.want.log) << shown;
    EXPECT_EQ(got->Verbosity, c.want.verbosity) << shown;
    EXPECT_EQ(got->ConfigFile, c.want.config) << shown;
    EXPECT_EQ(got->DataDir, c.want.datadir) << shown;
    EXPECT_EQ(got->Version, c.want.version) << shown;
    EXPECT_EQ(got->CheckConfig, c.want.checkConfig) << shown;
    EXPECT_EQ(got->CheckConnection, c.want.checkConnection) << shown;
    EXPECT_EQ(got->Canary.load(), c.want.canary) << shown;
    EXPECT_EQ(got->Status, c.want.status) << shown;
    EXPECT_EQ(got->Json, c.want.json) << shown;
  }
}

// A rejected list gives no record. The message is the error line, a newline, then the usage text;
// for -h, -help and --help the usage text starts the message.
TEST(ParseBaseFlags, RejectedFormsPrintErrorThenUsage) {
  struct Case {
    std::vector<std::string> args;
    std::string error;  // first line of the message; empty for a help request
  } cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-log"}, "flag needs an argument: -log"},
      {{"-verbose"}, "flag needs an argument: -verbose"},
      {{"-verbose", "abc"}, "invalid value \"abc\" for flag -verbose: parse error"},
      {{"-verbose=4.5"}, "invalid value \"4.5\" for flag -verbose: parse error"},
      {{"-verbose=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -verbose: parse error"},
      {{"-canary=yes"}, "invalid boolean value \"yes\" for -canary: parse error"},
      {{"---log"}, "bad flag syntax: ---log"},
      {{"-=x"}, "bad flag syntax: -=x"},
      // The report is of the agent of one data directory: without it there is nothing to report on.
      {{"-status"}, "-status needs -datadir: the data directory of the agent"},
      {{"--status", "-json"}, "-status needs -datadir: the data directory of the agent"},
      {{"-status", "-datadir", ""}, "-status needs -datadir: the data directory of the agent"},
      {{"-h"}, ""},
      {{"-help"}, ""},
      {{"--help"}, ""},
  };
  for (const auto& c : cases) {
    auto got = ParseBaseFlagsFrom("corvantis-config", c.args);
    ASSERT_FALSE(got.has_value()) << c.args[0];
    const std::string& msg = got.error().message;
    // For "flag needs an argument: -log" (29 characters), the usage starts at offset 30, past the
    // newline. For a help request it is the whole message.
    std::string usage = msg.substr(c.error.empty() ? 0 : c.error.size() + 1);
    if (!c.error.empty()) {
      EXPECT_EQ(msg.substr(0, c.error.size() + 1), c.error + "\n");
    }
    EXPECT_TRUE(usage.starts_with("Usage of corvantis-config:\n")) << msg;
  }
}

// Each flag's usage line must be present and found at a later offset than the one before it, so a
// reordered or missing flag fails.
TEST(ParseBaseFlags, UsageListsEveryFlagInOrderWithDefaults) {
  auto got = ParseBaseFlagsFrom("corvantis-base", std::vector<std::string>{"-h"});
  ASSERT_FALSE(got);
  const std::string& u = got.error().message;
  size_t last = 0;
  for (const char* f :
       {"  -log string\n", "  -verbose int\n", "  -config string\n", "  -datadir string\n", "  -version\n",
        "  -check-config\n", "  -check-connection\n", "  -canary\n", "  -status\n", "  -json\n"}) {
    size_t at = u.find(f);
    ASSERT_NE(at, std::string::npos) << f;
    EXPECT_GT(at, last) << f;
    last = at;
  }
  EXPECT_NE(u.find("(0=none 1=fatal 2=error 3=warn 4=info 5=debug 6=trace) (default 4)"), std::string::npos);
  EXPECT_NE(u.find(fmt::format("or a file path like {} (default \"stdout\")", platform::kLogFileExamples)),
            std::string::npos)
      << u;
#if !defined(_WIN32)
  // The example paths are this platform's own: no drive letters or backslashes on Linux.
  EXPECT_NE(u.find("'/var/log/corvantis-agent.log' (default \"stdout\")"), std::string::npos) << u;
  // No drive letter or backslash may appear anywhere in the usage text on this platform.
  EXPECT_EQ(u.find("C:"), std::string::npos) << u;
  EXPECT_EQ(u.find('\\'), std::string::npos) << u;
#endif
}

// Only log, verbose, datadir and config are passed on, in that order. An empty DataDir is still
// passed as an empty argument.
TEST(BaseFlags, ToModuleArgs) {
  BaseFlags f;
  f.Log = "/var/log/a.log";
  f.Verbosity = 6;
  f.DataDir = "";
  f.ConfigFile = "/etc/c.ini";
  f.Version = f.CheckConfig = f.CheckConnection = f.Status = f.Json = true;  // never passed on
  EXPECT_EQ(f.ToModuleArgs(), (std::vector<std::string>{"-log", "/var/log/a.log", "-verbose", "6", "-datadir",
                                                        "", "-config", "/etc/c.ini"}));
  f.Canary = true;
  auto withCanary = f.ToModuleArgs();
  // Eight arguments for the four valued flags, plus "-canary" appended last because Canary is set.
  ASSERT_EQ(withCanary.size(), 9u);
  EXPECT_EQ(withCanary.back(), "-canary");
  // The child parses them back into the same record.
  auto back = ParseBaseFlagsFrom("child", withCanary);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Log, f.Log);
  EXPECT_EQ(back->Verbosity, 6);
  EXPECT_EQ(back->DataDir, "");
  EXPECT_TRUE(back->Canary.load());
  EXPECT_FALSE(back->Version);
}

// ExeLocation joins DataDir with "exe-location" and does not double a trailing separator. An empty
// DataDir gives the bare relative name.
TEST(BaseFlags, ExeLocation) {
  BaseFlags f;
  f.DataDir = "/var/lib/corvantis";
  EXPECT_EQ(f.ExeLocation(), testsupport::Native("/var/lib/corvantis/exe-location"));
  f.DataDir = "/var/lib/corvantis/";
  EXPECT_EQ(f.ExeLocation(), testsupport::Native("/var/lib/corvantis/exe-location"));
  f.DataDir = "";
  EXPECT_EQ(f.ExeLocation(), "exe-location");
}

}  // namespace
}  // namespace corvantis::bootstrap
