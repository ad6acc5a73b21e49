#include "e2e_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace corvantis::e2e {

namespace {

bool Inherited(std::string_view entry) {
  for (std::string_view dropped :
       {"CORVANTIS_", "HTTP_PROXY=", "HTTPS_PROXY=", "http_proxy=", "https_proxy=", "NO_PROXY=", "no_proxy=",
        "INVOCATION_ID=", "NOTIFY_SOCKET=", "AWS_EC2_METADATA_"}) {
    if (entry.starts_with(dropped)) return false;
  }
  return true;
}

std::vector<char*> Pointers(std::vector<std::string>& store) {
  std::vector<char*> p;
  for (auto& s : store) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

pid_t Spawn(const std::string& exe, const std::vector<std::string>& args, const Env& env,
            const std::string& outPath, const std::string& errPath) {
  std::vector<std::string> argStore = {exe};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<std::string> envStore;
  for (char** e = environ; *e != nullptr; ++e) {
    if (Inherited(*e)) envStore.emplace_back(*e);
  }
  for (const auto& [name, value] : env) envStore.push_back(name + "=" + value);
  std::vector<char*> argv = Pointers(argStore), envp = Pointers(envStore);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid;
  const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    ADD_FAILURE() << "posix_spawn " << exe << ": " << spawned;
    return -1;
  }
  return pid;
}

int WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  if (pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int wstatus = 0;
  for (;;) {
    const pid_t got = waitpid(pid, &wstatus, WNOHANG);
    if (got == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &wstatus, 0);
      return -2;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

bool HostNameResolvesLocally() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return false;
  std::ifstream hosts("/etc/hosts"), nss("/etc/nsswitch.conf");
  std::stringstream h, n;
  h << hosts.rdbuf();
  n << nss.rdbuf();
  std::istringstream lines(h.str());
  bool listed = false;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line.substr(0, line.find('#')));
    std::string address, word;
    words >> address;
    if (address != "127.0.0.1") continue;
    while (words >> word) listed = listed || word == name;
  }
  return listed && n.str().find("hosts:          files") != std::string::npos;
}

}  // namespace corvantis::e2e
