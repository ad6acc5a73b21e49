// libFuzzer target: the upgrade hand-off file reader, on arbitrary file contents. The input is written to
// a scratch hand-off file; a fixed directory holds an executable file ("agent") and a plain one
// ("data") that the seeds name, so the paths read lead somewhere. Whatever the reader returns must be
// empty or an executable regular file.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/updater.h"

namespace fs = std::filesystem;

namespace {

constexpr char kDir[] = "/tmp/corvantis-handoff-fuzz";

const std::string& HandOffFile() {
  static const std::string* const file = [] {
    fs::create_directories(kDir);
    const std::string agent = std::string(kDir) + "/agent";
    std::ofstream(agent) << "#!/bin/sh\n";
    fs::permissions(agent, fs::perms::owner_all);
    std::ofstream(std::string(kDir) + "/data") << "data\n";
    return new std::string(std::string(kDir) + "/exe-location." + std::to_string(getpid()));
  }();
  return *file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& location = HandOffFile();
  {
    std::ofstream out(location, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  const std::string path = corvantis::base::HandOffExecutable(location);
  if (!path.empty()) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0) std::abort();
  }
  return 0;
}
