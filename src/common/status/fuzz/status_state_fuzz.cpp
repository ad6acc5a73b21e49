// libFuzzer target: the state files of -status.
//
// The input is the agent's state file (first byte even) or the base program's (odd), the rest its
// contents. Properties:
//  - round trip: a file that decodes is encoded and decoded to the same record, and encoded the same;
//  - the -json reports are always one strict JSON document (no byte-order mark, no NUL, UTF-8), whatever
//    the file holds;
//  - agreement with a model of the health rule, computed exactly in 128 bits: the agent is unhealthy
//    for its check-ins exactly when more than twice the interval (its "checkinIn", held at a century,
//    at least the agent's minimum) has passed since the last success (or the start), judged at several
//    instants, among them both sides of the boundary; an expired registration (marked so, or past its
//    expiry) and a module restarting or failed to start make it unhealthy too.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>

#include "common/status/report.h"
#include "common/status/state.h"

namespace {

using namespace corvantis;
using namespace corvantis::status;

const std::string& ScratchDir() {
  static const std::string* const dir = [] {
    std::filesystem::path base = std::filesystem::is_directory("/dev/shm")
                                     ? std::filesystem::path("/dev/shm")
                                     : std::filesystem::temp_directory_path();
    auto* d = new std::string((base / ("status_fuzz_" + std::to_string(std::random_device()()))).string());
    std::filesystem::create_directories(*d);
    // A timed run ends through exit: the scratch directory goes with it.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(ScratchDir(), ec);
    });
    return d;
  }();
  return *dir;
}

void Write(std::string_view name, std::string_view contents) {
  std::ofstream out(ScratchDir() + "/" + std::string(name), std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

bool IsStrictJson(std::string_view text) {
  return !text.starts_with("\xEF\xBB\xBF") && text.find('\0') == std::string_view::npos &&
         nlohmann::json::accept(text);
}

__int128 Nanos(datetime::Time t) {
  return static_cast<__int128>(t.UnixSeconds()) * 1'000'000'000 + t.Nanos();
}

// The model's verdict on the check-ins alone: true when they make the agent unhealthy at `now`.
bool CheckinsLate(const AgentState& s, datetime::Time now) {
  const CheckinState& r = s.Registration;
  const __int128 century = static_cast<__int128>(kMaxCheckinInterval.count()) * 3'600'000'000'000;
  __int128 interval =
      std::min<__int128>(static_cast<__int128>(std::max<int64_t>(r.CheckinIn, 0)) * 1'000'000'000, century);
  interval = std::max<__int128>(interval, static_cast<__int128>(kMinCheckinInterval.count()) * 1'000'000'000);
  const datetime::Time since = r.LastSuccessAt.IsZero() ? s.StartedAt : r.LastSuccessAt;
  return Nanos(now) - Nanos(since) > 2 * interval;
}

void CheckHealth(const AgentState& s, datetime::Time now) {
  const Health h = EvaluateAgent(s, now, [](int64_t) { return true; });
  bool modules = false;
  for (const ModuleState& m : s.Modules)
    modules = modules || m.State == kRestarting || m.State == kFailedToStart;
  // Every module is stopped while the registration is expired: the file says so, or its expiry has
  // passed.
  const CheckinState& r = s.Registration;
  const bool expired = r.Expired || (!r.Expiration.IsZero() && Nanos(now) > Nanos(r.Expiration));
  const bool late = CheckinsLate(s, now);
  if (h.code != (late || expired || modules ? kUnhealthy : kHealthy)) std::abort();
  if (late != (!h.problems.empty() && h.problems.front().starts_with("no successful check-in since")))
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool agentFile = data[0] % 2 == 0;
  const auto alive = [](int64_t pid) { return pid % 2 == 0; };
  const datetime::Time now = datetime::Time::FromUnix(1'781'000'000, 0);

  if (agentFile) {
    if (auto s = DecodeAgentState(text)) {
      const std::string encoded = EncodeAgentState(*s);
      const auto again = DecodeAgentState(encoded);
      if (!again || *again != *s || EncodeAgentState(*again) != encoded) std::abort();
      const datetime::Time since =
          s->Registration.LastSuccessAt.IsZero() ? s->StartedAt : s->Registration.LastSuccessAt;
      const auto twice = 2 * std::max<std::chrono::nanoseconds>(CheckinInterval(s->Registration.CheckinIn),
                                                                kMinCheckinInterval);
      for (const datetime::Time at : {now, s->WrittenAt, datetime::Time::Zero(), datetime::Time::Max(),
                                      since.Add(twice), since.Add(twice).Add(std::chrono::nanoseconds(1))}) {
        CheckHealth(*s, at);
      }
    }
    Write(kAgentStateFile, text);
  } else {
    if (auto s = DecodeBaseState(text)) {
      const std::string encoded = EncodeBaseState(*s);
      const auto again = DecodeBaseState(encoded);
      if (!again || *again != *s || EncodeBaseState(*again) != encoded) std::abort();
    }
    Write(kBaseStateFile, text);
  }

  // The -json forms are one strict document, and each report gives the same verdict in both forms.
  for (const auto report : {AgentReport, BaseReport}) {
    const Report json = report(ScratchDir(), true, now, alive);
    if (!IsStrictJson(json.text)) std::abort();
    if (report(ScratchDir(), false, now, alive).code != json.code) std::abort();
  }
  return 0;
}
