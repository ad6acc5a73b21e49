// A child process for the registration file tests: saves registrations to the file named by its first
// argument, one after another without end, and writes one line "saving <n>" to its standard output just
// before the n-th save begins (so the line "saving <n+1>" means that save n has returned). Each
// registration carries a large setting, so that a kill sent on such a line lands in the middle of a save.
#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include "tessary/registrar/checkin.h"

using namespace corvantis::tessary::registrar;

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  CheckinOptions options;
  options.agentReg = argv[1];
  CheckinClient client(std::move(options));
  const std::string payload(128 * 1024, 'p');
  for (long n = 1;; ++n) {
    auto reg = std::make_shared<Registration>();
    reg->Agent = "a" + std::to_string(n);
    ModuleInfo info;
    info.Enabled = true;
    info.Settings = {{"blob", payload}};
    reg->Modules = ModuleMap{{"m", std::move(info)}};
    client.PersistentRegistration = std::move(reg);
    std::printf("saving %ld\n", n);
    std::fflush(stdout);
    if (!client.saveRegistration()) return 1;
  }
}
