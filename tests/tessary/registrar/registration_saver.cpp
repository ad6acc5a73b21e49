// A child process for the registration file test: saves registration "a1" to the file named by its first
// argument and writes "saved a1" to its standard output; then it limits the size of every file it writes
// to the number of bytes given as its second argument and saves registration "a2", whose encoded form is
// larger than that. The write that would cross the limit raises SIGXFSZ, and the process kills itself
// there (SIGKILL): it dies in the middle of writing the new contents, after exactly that many bytes.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "tessary/registrar/checkin.h"

using namespace corvantis::tessary::registrar;

namespace {

void KillSelf(int) { ::kill(::getpid(), SIGKILL); }

std::shared_ptr<Registration> WithBlob(std::string agent, size_t size) {
  auto reg = std::make_shared<Registration>();
  reg->Agent = std::move(agent);
  ModuleInfo info;
  info.Enabled = true;
  info.Settings = {{"blob", std::string(size, 'p')}};
  reg->Modules = ModuleMap{{"m", std::move(info)}};
  return reg;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  CheckinOptions options;
  options.agentReg = argv[1];
  const rlim_t limit = std::strtoull(argv[2], nullptr, 10);
  CheckinClient client(std::move(options));

  client.PersistentRegistration = WithBlob("a1", 1024);
  if (!client.saveRegistration()) return 1;
  std::printf("saved a1\n");
  std::fflush(stdout);

  struct sigaction sa {};
  sa.sa_handler = KillSelf;
  if (::sigaction(SIGXFSZ, &sa, nullptr) != 0) return 3;
  const rlimit size{limit, limit};
  if (::setrlimit(RLIMIT_FSIZE, &size) != 0) return 4;
  client.PersistentRegistration = WithBlob("a2", 128 * 1024);
  (void)client.saveRegistration();
  return 5;  // the save was not cut short
}
