// libFuzzer target: the INI reader and Load on arbitrary file contents.
//
// Each input is parsed directly, then written to a scratch file and loaded the way the agent loads its
// configuration; the loaded record is shown and serialised as the agent would.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <string_view>

#include "common/conf/config.h"
#include "common/conf/ini.h"

namespace {

const std::string& ScratchPath() {
  // A memory-backed directory where there is one: the scratch file is rewritten for every input.
  std::filesystem::path dir = std::filesystem::is_directory("/dev/shm")
                                  ? std::filesystem::path("/dev/shm")
                                  : std::filesystem::temp_directory_path();
  static const std::string* const path = [&dir] {
    auto* p =
        new std::string((dir / ("conf_fuzz_" + std::to_string(std::random_device()()) + ".ini")).string());
    // A timed run ends through exit: the scratch file goes with it.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove(ScratchPath(), ec);
    });
    return p;
  }();
  return *path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvantis::conf;
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto ini = ParseIni(text)) {
    for (std::string_view key : {"account", "apikey", "intake", "tags", "projects", "http_proxy"}) {
      if (auto value = ini->Value(kDefaultSection, key)) (void)value->size();
    }
  }

  {
    std::ofstream out(ScratchPath(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  if (auto config = Load(ScratchPath())) {
    (void)config->String();
    (void)config->TagStrings();
    nlohmann::ordered_json j = *config;
    (void)j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  return 0;
}
