// Prepares one module version through the store exactly as the agent does — download with MD5 check,
// then unpack — and reports the wall time and the peak resident memory of the process.
//
//   store_download <data dir> <url> <md5> [<version>]
//
// Prints "store_download seconds=<s> peak_rss_kib=<k>" on success; exits 1 with the error otherwise.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "common/log/log.h"
#include "common/timeout/tracker.h"
#include "tessary/overlord/store.h"

namespace {

// The high-water mark of resident memory from the process status, in KiB.
long peakRssKib() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == "VmHWM:") {
      long kib = 0;
      status >> kib;
      return kib;
    }
    status.ignore(1 << 16, '\n');
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvantis;
  if (argc < 4) {
    std::fprintf(stderr, "usage: store_download <data dir> <url> <md5> [<version>]\n");
    return 2;
  }
  (void)log::InitWriter(log::FdSink(2), "config", 4);
  // The overlord's tracker, so the download runs under the agent's own time limit.
  timeout::Tracker tracker(10, 2, 2.0f, std::chrono::seconds(30), std::chrono::seconds(120));
  overlord::Store store(argv[1], tracker);
  overlord::ModuleLocation location{.Url = argv[2], .Hash = argv[3], .Version = argc > 4 ? argv[4] : "1.0"};

  const auto start = std::chrono::steady_clock::now();
  Status st = store.downloadModule("bench", location);
  if (st) st = store.extractModule("bench", location);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!st) {
    std::fprintf(stderr, "store_download: %s\n", st.error().text().c_str());
    return 1;
  }
  std::printf("store_download seconds=%.3f peak_rss_kib=%ld\n", took.count(), peakRssKib());
  return 0;
}
