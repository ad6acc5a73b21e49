// A child program for the tests that need one of their own, the same on every platform (no shell, no
// system program whose path or behaviour differs between them). By its first argument:
//   exit N       exits with status N at once
//   sleep        sleeps for a minute (the test that started it ends it long before)
//   member       starts a copy of itself that sleeps (a member of its process group, or of its Job
//                object), writes that copy's process id and a line end to standard output, then sleeps
//   write DIR    works in DIR and keeps creating the file a/b/c there (and its directories), for ever
//   echo         copies its standard input to its standard output until the end of its input, then
//                exits 0 (1 when a read or a write fails)
// Anything else exits with status 2.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "common/platform/descriptors.h"
#include "common/platform/process.h"

using namespace corvantis;

namespace {

int Sleep() {
  std::this_thread::sleep_for(std::chrono::minutes(1));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit" && argc > 2) return std::stoi(argv[2]);
  if (mode == "sleep") return Sleep();
  if (mode == "member") {
    auto self = platform::ExecutablePath();
    if (!self) return 3;
    auto member = platform::Process::Start({.Path = *self, .Args = {"sleep"}});
    if (!member) return 3;
    std::printf("%d\n", (*member)->Pid());
    std::fflush(stdout);
    Sleep();
    return 0;
  }
  if (mode == "write" && argc > 2) {
    std::error_code ec;
    std::filesystem::current_path(argv[2], ec);
    if (ec) return 3;
    for (;;) {
      std::filesystem::create_directories("a/b", ec);
      std::ofstream("a/b/c").flush();
    }
  }
  if (mode == "echo") {
    platform::PipeEnd in(platform::kStdinFd), out(platform::kStdoutFd);
    char buf[512];
    for (;;) {
      auto got = in.Read(buf, sizeof buf);
      if (!got || *got == 0) return got ? 0 : 1;
      if (!out.WriteAll(std::string_view(buf, *got))) return 1;
    }
  }
  return 2;
}
