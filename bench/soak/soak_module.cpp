// soak_module: the module program of the soak run (bench/soak.sh). It answers every message from the
// agent, writes one numbered free-text line at a fixed pace, and may be told to crash after a while.
//
// Settings (from the check-in reply, handed over in the initial message):
//   {"name": "m01",         the name it prints in its lines
//    "lineMs": 1000,        milliseconds between two free-text lines
//    "crashAfterMs": 10000} when present and positive, the process kills itself (SIGKILL: no clean-up,
//                           no core file) this long after it received the initial message
// Each free-text line reads "soak-line <name> <pid> <n>", n counting from 1 in each process, so whoever
// reads the agent's standard output can tell a lost line from a crash: the lines of one process must
// be numbered without a gap.
//
// `soak_module --write-manifest FILE` writes the module's manifest.json and exits; the build uses it to
// lay out the folder the intake simulator packs.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/cio/cio.h"
#include "common/ipc/module_side.h"
#include "common/platform/host.h"
#include "common/platform/signals.h"
#include "common/safefunc/safefunc.h"
#include "common/sync/signal.h"
#include "common/sync/waitgroup.h"

using namespace corvantis;
using nlohmann::ordered_json;

namespace {

constexpr char kExecutable[] = "soak-module";

int writeManifest(const std::string& path) {
  const ordered_json manifest{{"module", "soak"},
                              {"version", "1.0.0"},
                              {"created", nullptr},
                              {"os", platform::kOs},
                              {"arch", platform::kArch},
                              {"exe", kExecutable},
                              {"checksums", ordered_json::object()}};
  if (auto s = cio::StringWrite(manifest.dump(2) + "\n", path, 0644, cio::Durability::kNone); !s) {
    std::fprintf(stderr, "cannot write %s: %s\n", path.c_str(), s.error().text().c_str());
    return 1;
  }
  return 0;
}

long long intSetting(const ordered_json& settings, const char* key, long long fallback) {
  if (!settings.is_object()) return fallback;
  auto it = settings.find(key);
  return it != settings.end() && it->is_number_integer() ? it->get<long long>() : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-manifest") return writeManifest(argv[2]);
  platform::IgnoreBrokenPipe();

  ipc::AgentLink agent;
  std::optional<ipc::ProtocolMessage> first;
  for (;;) {
    auto next = agent.Receive();
    if (!next) continue;
    if (!*next) return 0;
    if ((*next)->HasInitialData()) {
      first = std::move(**next);
      break;
    }
  }
  const ordered_json& settings = first->Settings;
  const std::string name = settings.is_object() && settings.contains("name") && settings["name"].is_string()
                               ? settings["name"].get<std::string>()
                               : std::string("soak");
  const auto lineEvery = std::chrono::milliseconds(std::max(10LL, intSetting(settings, "lineMs", 1000)));
  const long long crashAfterMs = intSetting(settings, "crashAfterMs", 0);
  const auto started = std::chrono::steady_clock::now();

  ipc::ProtocolMessage hello;
  hello.Settings = {{"soak", name}, {"pid", getpid()}};
  (void)agent.Send(hello);

  sync::Signal done;
  sync::WaitGroup tasks;
  safefunc::GoWaitGroup(tasks, "soak-lines", [&] {
    const std::string prefix = "soak-line " + name + " " + std::to_string(getpid()) + " ";
    auto next = started;
    for (long long n = 1;; ++n) {
      if (crashAfterMs > 0 && next - started >= std::chrono::milliseconds(crashAfterMs)) {
        // Every line so far has left in its own write; what the agent does with them is under test.
        std::raise(SIGKILL);
      }
      (void)agent.Print(prefix + std::to_string(n));
      next += lineEvery;
      if (done.WaitUntil(next)) return;
    }
  });

  for (;;) {
    auto next = agent.Receive();
    if (!next) continue;
    if (!*next) break;
    ipc::ProtocolMessage reply;
    reply.Settings = {{"soak", name}, {"heartbeat", (*next)->Heartbeat}};
    (void)agent.Send(reply);
  }
  done.Raise();
  tasks.Wait();
  return 0;
}
