// Prepares one module version through the store exactly as the agent does — download with MD5 check,
// then unpack — and reports the wall time and the peak resident memory of the process.
//
//   store_download <data dir> <url> <md5> [<version>]
//
// Prints "store_download seconds=<s> peak_rss_kib=<k>" on success; exits 1 with the error otherwise.
//
//   store_download --limits <archive>
//
// The in-process limits over the same archive, read into memory first: the MD5 of it alone and the
// gzip inflate of it alone (output thrown away). Prints "md5_seconds=<s> inflate_seconds=<s>".
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "common/digest/md5.h"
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

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

int limits(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::string archive((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (archive.empty()) {
    std::fprintf(stderr, "store_download: cannot read %s\n", path);
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  corvantis::digest::Md5 md5;
  md5.Update(archive);
  const std::string sum = md5.HexDigest();
  const double md5Seconds = secondsSince(start);

  start = std::chrono::steady_clock::now();
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return 1;  // a gzip stream
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(archive.data()));
  z.avail_in = static_cast<uInt>(archive.size());
  std::string out(256 << 10, '\0');
  int rc = Z_OK;
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    rc = inflate(&z, Z_NO_FLUSH);
  }
  const uLong inflated = z.total_out;
  inflateEnd(&z);
  if (rc != Z_STREAM_END) {
    std::fprintf(stderr, "store_download: inflate failed (%d)\n", rc);
    return 1;
  }
  std::printf("md5_seconds=%.3f inflate_seconds=%.3f md5=%s inflated_bytes=%lu\n", md5Seconds,
              secondsSince(start), sum.c_str(), inflated);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace corvantis;
  using namespace corvantis::tessary;
  if (argc == 3 && std::string(argv[1]) == "--limits") return limits(argv[2]);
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
