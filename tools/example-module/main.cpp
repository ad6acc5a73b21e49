// corvantis-example-module: a monitoring module that reports a few host figures to the intake.
//
// It speaks the module pipe protocol with the agent on its standard input and output: it waits for the
// initial message (registration, configuration, settings), answers every heartbeat with one of its own,
// takes later configuration, registration and settings messages into account at once, and stops when
// its input ends (a reader task does that). Meanwhile the main thread collects, every "interval"
// seconds, the figures named in "collect" and POSTs them as one JSON object to
//   {intake}/accounts/{account}/agents/{agent}/samples     with the registration's "Vexa-Auth" token.
//
// Settings (all optional):
//   {"interval": 10,                          seconds between samples; fractions allowed, at least 0.05
//    "collect": ["load", "memory", "disk"]}   which figures; unknown names are reported and skipped
// Figures: "load" (1, 5 and 15 minute load averages; Windows keeps none, so there the figure is an
// "error"), "memory" (total and available bytes, used percent), "disk" (the root file system's total,
// free and available bytes, used percent; the host's root under docker mode; the current drive's root
// on Windows).
//
// `corvantis-example-module --write-manifest FILE` writes the module's manifest.json and exits; the build
// uses it to lay out the folder the intake simulator packs.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/cio/cio.h"
#include "common/datetime/datetime.h"
#include "common/http/http.h"
#include "common/ipc/module_side.h"
#include "common/platform/host.h"
#include "common/platform/signals.h"
#include "common/safefunc/safefunc.h"
#include "common/sync/chan.h"
#include "common/sync/select.h"
#include "common/sync/signal.h"
#include "common/sync/waitgroup.h"

using namespace corvantis;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr char kModuleName[] = "example";
constexpr char kVersion[] = EXAMPLE_MODULE_VERSION;
// The executable's name in the archive folder, with the platform's suffix (".exe" on Windows).
const std::string kExecutable = "example-module" + std::string(platform::kExeSuffix);
const std::vector<std::string> kFigures = {"load", "memory", "disk"};

struct Settings {
  std::chrono::milliseconds interval{10000};
  std::vector<std::string> collect = kFigures;
  std::vector<std::string> unknown;  // names in "collect" this module does not know

  static Settings From(const ordered_json& s) {
    Settings out;
    if (!s.is_object()) return out;
    if (auto it = s.find("interval"); it != s.end() && it->is_number()) {
      const double seconds = std::max(0.05, it->get<double>());
      out.interval = std::chrono::milliseconds(static_cast<long long>(seconds * 1000));
    }
    if (auto it = s.find("collect"); it != s.end() && it->is_array()) {
      out.collect.clear();
      for (const auto& name : *it) {
        if (!name.is_string()) continue;
        const std::string n = name.get<std::string>();
        (std::find(kFigures.begin(), kFigures.end(), n) != kFigures.end() ? out.collect : out.unknown)
            .push_back(n);
      }
    }
    return out;
  }

  std::string String() const {
    std::string names;
    for (const auto& c : collect) names += (names.empty() ? "" : " ") + c;
    return fmt::format("every {}ms: {}", interval.count(), names.empty() ? "nothing" : names);
  }
};

// What the agent has told the module so far. Guarded by its mutex; the sampler takes copies.
struct State {
  std::mutex mu;
  std::optional<ipc::RegistrationData> registration;
  std::optional<conf::Config> config;
  Settings settings;
};

ordered_json loadFigures() {
  auto load = platform::LoadAverages();
  if (!load) return {{"error", load.error().text()}};
  return {{"1m", (*load)[0]}, {"5m", (*load)[1]}, {"15m", (*load)[2]}};
}

ordered_json memoryFigures() {
  auto memory = platform::Memory();
  if (!memory) return {{"error", memory.error().text()}};
  const auto total = static_cast<double>(memory->totalBytes);
  return {{"totalBytes", memory->totalBytes},
          {"availableBytes", memory->availableBytes},
          {"usedPercent", 100.0 * (total - static_cast<double>(memory->availableBytes)) / total}};
}

ordered_json diskFigures(const conf::Config& config) {
  const std::string root = config.DockerPath("/");
  std::error_code ec;
  const auto space = std::filesystem::space(root, ec);
  if (ec || space.capacity == 0) return {{"path", root}, {"error", ec ? ec.message() : "no capacity"}};
  return {{"path", root},
          {"totalBytes", space.capacity},
          {"freeBytes", space.free},
          {"availableBytes", space.available},
          {"usedPercent",
           100.0 * static_cast<double>(space.capacity - space.free) / static_cast<double>(space.capacity)}};
}

ordered_json sample(const ipc::RegistrationData& reg, const conf::Config& config, const Settings& settings,
                    long seq) {
  ordered_json figures = ordered_json::object();
  for (const auto& name : settings.collect) {
    if (name == "load") figures["load"] = loadFigures();
    if (name == "memory") figures["memory"] = memoryFigures();
    if (name == "disk") figures["disk"] = diskFigures(config);
  }
  return {{"module", kModuleName},
          {"version", kVersion},
          {"agent", reg.Agent},
          {"systemId", reg.SystemId},
          {"time", datetime::Format(datetime::Time::FromUnix(datetime::Time::Now().UnixSeconds(), 0))},
          {"seq", seq},
          {"figures", std::move(figures)}};
}

Status post(const ipc::RegistrationData& reg, const conf::Config& config, const ordered_json& body) {
  http::Request req{
      .method = "POST",
      .url = fmt::format("{}/accounts/{}/agents/{}/samples", config.Intake, config.Account, reg.Agent),
      .headers = {{"Accept", "application/json"},
                  {"Content-Type", "application/json"},
                  {"User-Agent", fmt::format("Corvantis-{}/{}", kModuleName, kVersion)},
                  {"Vexa-Auth", reg.Auth}},
      .body = body.dump(),
      .timeout = std::chrono::seconds(5)};
  auto res = http::Do(req);
  if (!res) return std::unexpected(res.error());
  if (res->status != 200) {
    std::string why = res->body;
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r')) why.pop_back();
    return Fail(fmt::format("the intake answered {} {}", res->StatusText(), why));
  }
  return {};
}

// The sampler: one sample at once when something changed, then one per interval, until `stop`.
void runSampler(ipc::AgentLink& agent, State& state, sync::Chan<int>& changed, const sync::Signal& stop) {
  long seq = 0;
  std::string lastFailure;
  bool posted = false;
  for (;;) {
    std::optional<ipc::RegistrationData> reg;
    std::optional<conf::Config> config;
    Settings settings;
    {
      std::lock_guard lock(state.mu);
      reg = state.registration;
      config = state.config;
      settings = state.settings;
    }
    if (reg && config) {
      auto s = post(*reg, *config, sample(*reg, *config, settings, seq++));
      if (!s && s.error().text() != lastFailure) {
        // Unchecked, as every write to the agent (see readAgent).
        lastFailure = s.error().text();
        (void)agent.Print(fmt::format("example: posting a sample failed: {}", lastFailure));
      }
      if (s && (!posted || !lastFailure.empty())) {
        (void)agent.Print(posted ? "example: posting samples works again" : "example: first sample accepted");
        posted = true;
        lastFailure.clear();
      }
    }
    std::optional<int> item;
    sync::Select sel;
    const int kStop = sel.OnSignal(stop);
    sel.Recv(changed, item);
    sel.Timeout(settings.interval);
    if (sel.Wait() == kStop) return;
  }
}

int writeManifest(const std::string& path) {
  const ordered_json manifest{{"module", kModuleName},      {"version", kVersion},     {"created", nullptr},
                              {"os", platform::kOs},        {"arch", platform::kArch}, {"exe", kExecutable},
                              {"checksums", json::object()}};
  if (auto s = cio::StringWrite(manifest.dump(2) + "\n", path, 0644, cio::Durability::kNone); !s) {
    fmt::print(stderr, "cannot write {}: {}\n", path, s.error().text());
    return 1;
  }
  return 0;
}

// The reader task: takes the agent's messages into `state` until the input ends, then raises `stop`.
// Writes to the agent are not checked: one fails only once the agent is gone, and the end of its
// input then stops this module.
void readAgent(ipc::AgentLink& agent, State& state, sync::Chan<int>& changed, sync::Signal& stop) {
  for (;;) {
    auto next = agent.Receive();
    if (!next) {
      (void)agent.Print("example: garbled message: " + next.error().text());
      continue;
    }
    if (!*next) break;
    const ipc::ProtocolMessage& m = **next;
    if (m.Heartbeat) {
      ipc::ProtocolMessage beat;
      beat.Heartbeat = true;
      (void)agent.Send(beat);
      continue;
    }
    std::string note;
    {
      std::lock_guard lock(state.mu);
      if (m.Registration) state.registration = m.Registration;
      if (m.Config) state.config = m.Config;
      if (!m.Settings.is_null()) {
        state.settings = Settings::From(m.Settings);
        note = state.settings.String();
        for (const auto& u : state.settings.unknown)
          note += fmt::format(" (unknown figure \"{}\" skipped)", u);
      }
    }
    if (!note.empty()) (void)agent.Print(fmt::format("example: {} {}", kVersion, note));
    (void)changed.TrySend(1);
  }
  stop.Raise();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--write-manifest") return writeManifest(argv[2]);
  // The agent's other flags (-log, -config, ...) are accepted and not needed.
  // A write after the agent has gone must be an error value, not the end of the module.
  platform::IgnoreBrokenPipe();
  ipc::AgentLink agent;
  State state;
  sync::Chan<int> changed(1);
  sync::Signal stop;
  sync::WaitGroup tasks;
  safefunc::GoWaitGroup(tasks, "example-reader", [&] { readAgent(agent, state, changed, stop); });
  // The samples are taken and posted on this thread, so the HTTP layer's per-thread state belongs to
  // the thread that ends the process.
  runSampler(agent, state, changed, stop);
  tasks.Wait();
  return 0;
}
