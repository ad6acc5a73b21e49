// A child for the wait tests, the same on every platform:
//
//   wait_child sleep MS   sleeps MS milliseconds, then exits 0
//   wait_child exit N     exits with status N at once
//   wait_child echo       copies its input to its output until end of input, then exits 0
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/platform/descriptors.h"

using namespace corvantis::platform;

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const int n = argc > 2 ? std::atoi(argv[2]) : 0;
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::milliseconds(n));
    return 0;
  }
  if (mode == "exit") return n;
  if (mode == "echo") {
    PipeEnd in(kStdinFd), out(kStdoutFd);
    char buf[512];
    for (;;) {
      auto got = in.Read(buf, sizeof buf);
      if (!got || *got == 0) return got ? 0 : 1;
      if (!out.WriteAll(std::string_view(buf, *got))) return 1;
    }
  }
  return 2;
}
