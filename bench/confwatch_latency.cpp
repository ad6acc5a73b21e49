// Measures how long an edit of the configuration file takes to reach a listener of the configuration
// watcher with the system's poll pauses (100 ms after a change, doubling to a 1 s cap), and what one
// idle watch costs in CPU time.
//
//   confwatch_latency [edits=100] [idle-seconds=60]
//
// Edits are spaced by random pauses of 0 to 2.5 s so that the poller is found at every stage of its
// back-off, including the 1 s cap.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/sync/select.h"
#include "tessary/confwatch/confwatch.h"

using namespace std::chrono;
using namespace corvantis;
using namespace corvantis::tessary;

namespace {

void WriteConfig(const std::string& path, int n) {
  std::ofstream out(path, std::ios::trunc);
  out << "account = 01234567-89ab-cdef-0123-456789abcdef\n"
         "apikey = abcdefghijklmnopqrstuvwxyz0123\n"
         "intake = http://127.0.0.1:9/intake\n"
         "tags = edit:"
      << n << "\n";
}

double CpuSeconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  int edits = argc > 1 ? std::atoi(argv[1]) : 100;
  int idleSeconds = argc > 2 ? std::atoi(argv[2]) : 60;
  char tmpl[] = "/tmp/confwatch-latency-XXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/agent.ini";
  WriteConfig(path, 0);

  sync::Signal polling;
  confwatch::ConfigWatcherOptions options;
  options.pollerStarted = [&polling] { polling.Raise(); };
  confwatch::ConfigWatcher watcher(path, options);
  confwatch::Listener listener = watcher.CreateListener();
  watcher.Start();
  listener->Recv();
  polling.Wait();  // from here on every edit is seen

  std::mt19937 rng(12345);
  std::uniform_int_distribution<int> pauseMs(0, 2500);
  std::vector<double> latencies;
  for (int i = 1; i <= edits; ++i) {
    std::this_thread::sleep_for(milliseconds(pauseMs(rng)));
    auto written = steady_clock::now();
    WriteConfig(path, i);
    for (;;) {
      auto c = listener->Recv();
      if (!c) return 1;
      if (c->Tags["edit"] == std::to_string(i)) break;
    }
    latencies.push_back(duration<double, std::milli>(steady_clock::now() - written).count());
  }
  std::sort(latencies.begin(), latencies.end());
  if (!latencies.empty()) {
    std::printf("edits=%zu median=%.1fms p90=%.1fms max=%.1fms min=%.1fms\n", latencies.size(),
                latencies[latencies.size() / 2], latencies[latencies.size() * 9 / 10], latencies.back(),
                latencies.front());
  }

  if (idleSeconds > 0) {
    std::this_thread::sleep_for(seconds(2));  // let the poller reach its cap
    double before = CpuSeconds();
    std::this_thread::sleep_for(seconds(idleSeconds));
    double used = CpuSeconds() - before;
    std::printf("idle watch: %.3f ms CPU over %d s (%.4f%% of one core)\n", used * 1e3, idleSeconds,
                used / idleSeconds * 100);
  }
  watcher.Stop();
  watcher.Wait();
  std::filesystem::remove_all(dir);
  return 0;
}
