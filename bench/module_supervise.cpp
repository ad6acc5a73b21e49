// The module supervisor with real module processes (the behave_module test program), measured:
//   1. restart latency: a child killed with SIGKILL to its replacement's first message, over 50 kills,
//      with the agent's own timings (restart back-off 100 ms with its spread);
//   2. 1000 consecutive restarts of one module (back-off shortened to 1 ms): descriptors, threads and
//      resident memory of this process before the module existed and after it was stopped;
//   3. idle cost: CPU time of this process while N well-behaved modules run with the agent's timings
//      (a heartbeat every 5 s), and threads per module.
// Usage: module_supervise [--kills 50] [--restarts 1000] [--idle-modules 10] [--idle-seconds 60]
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "common/platform/signals.h"
#include "module_fixture.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

using namespace corvantis;
using namespace corvantis::tessary;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Counts entries one by one; given /proc/self/fd it yields open descriptors and given
// /proc/self/task it yields threads, so the same helper serves both fields of a Sample.
int CountEntries(const std::string& dir) {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// atol skips the spaces after "VmRSS:" and stops at the " kB" unit, so the value is in KiB; -1
// means the field was not found.
long ResidentKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

// User plus system time of the whole process, across all its threads, in seconds.
double CpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One snapshot of this process. In ManyRestarts, fds == 0 marks a half-way sample not yet taken.
struct Sample {
  int fds, threads;
  long rssKiB;
};
Sample Take() { return {CountEntries("/proc/self/fd"), CountEntries("/proc/self/task"), ResidentKiB()}; }

// Prefix of the TRACE line logged when a child's answer to the initial message arrives. The pid in
// it ties the match to the current child, not an earlier one.
std::string Answer(const std::string& name, int pid) {
  return "Received message from " + name +
         " {Registration:absent Config:absent Settings:{\"got\":\"initial\",\"pid\":" + std::to_string(pid);
}

// Nearest-rank percentile on a sorted copy, so the caller's order is kept. With 50 values and p
// 0.9, the index is 0.9 × 49 + 0.5 = 44.6, truncated to 44.
double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5)];
}

void RestartLatency(int kills) {
  testsupport::LogCapture logs(6);
  testsupport::TempDir dir;
  module::testing::TestOwner owner(dir.str());
  auto registration = std::make_shared<module::Registration>(module::testing::MakeRegistration("bench"));
  auto m = module::Module::NewModule(owner, "lat");
  m->Start();
  m->SetInfo(registration,
             module::testing::InstallBehaveModule(owner.store, "lat", "1.0", "well", 0, {{"n", 1}}));
  // Keeps waiting in 10 s rounds until a child exists and that child's own answer appears, so
  // timing starts from a running, answering module.
  while (m->ChildPid() == 0 || !logs.WaitForContaining("TRACE", Answer("lat", m->ChildPid()), 1, 10s)) {
  }
  std::vector<double> ms;
  for (int i = 0; i < kills; ++i) {
    const int old = m->ChildPid();
    // Clearing before the kill means the wait below sees only answers logged after it.
    logs.Clear();
    const auto start = Clock::now();
    kill(old, SIGKILL);
    int next = 0;
    while (!logs.WaitForContaining("TRACE", "\"got\":\"initial\"", 1, 10s)) {
    }
    next = m->ChildPid();
    // If the answer came while ChildPid still named the killed child, the round is repeated with
    // the same i and no time is recorded.
    if (next == old) {
      --i;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
  }
  m->Stop();
  m->Wait();
  std::cout << "restart latency over " << kills
            << " kills (death to first message of the replacement): median " << Percentile(ms, 0.5)
            << " ms, p90 " << Percentile(ms, 0.9) << " ms, min " << *std::min_element(ms.begin(), ms.end())
            << " ms, max " << *std::max_element(ms.begin(), ms.end()) << " ms\n";
}

// The "die" behaviour makes the child end repeatedly, and RestartBase 1 ms with no splay keeps the
// back-off from dominating. This lets many restarts run quickly to expose leaks.
void ManyRestarts(int restarts) {
  testsupport::LogCapture logs(5);
  testsupport::TempDir dir;
  module::testing::TestOwner owner(dir.str());
  auto registration = std::make_shared<module::Registration>(module::testing::MakeRegistration("bench"));
  const module::ModuleInfo info =
      module::testing::InstallBehaveModule(owner.store, "many", "1.0", "die", 0, {{"n", 1}});
  module::ModuleTimings timings;
  timings.RestartBase = 1ms;
  timings.RestartSplay = 0;
  // Settle the process's own threads (log capture, store) before the baseline.
  const Sample before = Take();
  const auto start = Clock::now();
  auto m = module::Module::NewModule(owner, "many", timings);
  m->Start();
  m->SetInfo(registration, info);
  int done = 0;
  Sample during{};
  while (done < restarts) {
    // Waits for up to 100 start lines per round. If none arrive within 60 s the loop ends, and
    // done may fall short of restarts. Because whole rounds are counted, done can also overshoot.
    if (!logs.WaitForContaining("DEBUG", "Starting module many ", 100, 60s)) break;
    done += logs.CountContaining("DEBUG", "Starting module many ");
    logs.Clear();
    // The half-way sample is taken once, on the first round that reaches half the target.
    if (done >= restarts / 2 && during.fds == 0) during = Take();
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  m->Stop();
  m->Wait();
  // Dropping the last reference before sampling lets anything the module holds be released.
  m.reset();
  // Readers of the last children end when their pipes do; give them a moment.
  Sample after = Take();
  // Polls for up to 200 × 10 ms = 2 s until descriptors and threads return to the baseline, then
  // reports whatever remains.
  for (int i = 0; i < 200 && (after.threads != before.threads || after.fds != before.fds); ++i) {
    std::this_thread::sleep_for(10ms);
    after = Take();
  }
  std::cout << done << " restarts in " << seconds << " s; before / half-way / after stop: descriptors "
            << before.fds << " / " << during.fds << " / " << after.fds << ", threads " << before.threads
            << " / " << during.threads << " / " << after.threads << ", resident " << before.rssKiB << " / "
            << during.rssKiB << " / " << after.rssKiB << " KiB\n";
}

void IdleCost(int modules, int seconds) {
  testsupport::LogCapture logs(4);
  testsupport::TempDir dir;
  module::testing::TestOwner owner(dir.str());
  auto registration = std::make_shared<module::Registration>(module::testing::MakeRegistration("bench"));
  const Sample before = Take();
  std::vector<std::shared_ptr<module::Module>> all;
  for (int i = 0; i < modules; ++i) {
    const std::string name = "idle" + std::to_string(i);
    all.push_back(module::Module::NewModule(owner, name));
    all.back()->Start();
    all.back()->SetInfo(
        registration, module::testing::InstallBehaveModule(owner.store, name, "1.0", "well", 0, {{"n", i}}));
  }
  // An empty CurrentVersion means a module has not finished installing, so the sample must wait
  // until every module reports one.
  for (auto& m : all) {
    while (m->CurrentVersion().empty()) std::this_thread::sleep_for(1ms);
  }
  std::this_thread::sleep_for(200ms);  // the update tasks and first senders end
  // The thread and memory deltas are taken against the sample from before any module existed, then
  // divided by the module count.
  const Sample running = Take();
  const double cpu0 = CpuSeconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double cpu = CpuSeconds() - cpu0;
  for (auto& m : all) m->Stop();
  for (auto& m : all) m->Wait();
  // The CPU share is CPU seconds over wall seconds. For example, 30 ms over 60 s gives 0.05 %.
  std::cout << modules << " idle modules for " << seconds << " s: CPU " << cpu * 1000 << " ms ("
            << 100.0 * cpu / seconds << " % of one core), threads " << running.threads - before.threads
            << " (" << static_cast<double>(running.threads - before.threads) / modules
            << " per module), resident " << running.rssKiB - before.rssKiB << " KiB more\n";
}

}  // namespace

int main(int argc, char** argv) {
  int kills = 50, restarts = 1000, idleModules = 10, idleSeconds = 60;
  // Flags are read in pairs. Unknown flags and a trailing flag without a value are ignored, and
  // atoi turns a non-number into 0.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    const int value = std::atoi(argv[i + 1]);
    if (flag == "--kills") kills = value;
    if (flag == "--restarts") restarts = value;
    if (flag == "--idle-modules") idleModules = value;
    if (flag == "--idle-seconds") idleSeconds = value;
  }
  platform::IgnoreBrokenPipe();
  // The three measures run in sequence, each with its own temporary directory, owner and log
  // capture.
  RestartLatency(kills);
  ManyRestarts(restarts);
  IdleCost(idleModules, idleSeconds);
}
