#include "e2e_support.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string_view>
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
  // A variable given in `env` replaces the inherited one of that name: with both, the program would see
  // whichever came first.
  const auto given = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& [n, v] : env) {
      if (n == name) return true;
    }
    return false;
  };
  for (char** e = environ; *e != nullptr; ++e) {
    if (Inherited(*e) && !given(*e)) envStore.emplace_back(*e);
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

namespace {

// The words of `line` before any '#' comment.
std::vector<std::string> Words(std::string_view line) {
  std::istringstream in(std::string(line.substr(0, line.find('#'))));
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  return words;
}

std::string ReadWhole(const char* path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

bool HostNameResolvesLocallyFrom(std::string_view hosts, std::string_view nsswitch, std::string_view name) {
  if (name.empty()) return false;
  bool filesFirst = false;
  std::istringstream nss{std::string(nsswitch)};
  for (std::string line; std::getline(nss, line);) {
    const auto words = Words(line);
    if (words.empty() || words[0] != "hosts:") continue;
    filesFirst = words.size() > 1 && words[1] == "files";
  }
  if (!filesFirst) return false;
  // Whatever address the file gives the name (127.0.0.1, the stock 127.0.1.1, a container's own), the
  // files source answers both lookups: the name, then that address.
  std::istringstream lines{std::string(hosts)};
  for (std::string line; std::getline(lines, line);) {
    const auto words = Words(line);
    for (size_t i = 1; i < words.size(); ++i) {
      if (words[i] == name) return true;
    }
  }
  return false;
}

bool HostNameResolvesLocally() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return false;
  return HostNameResolvesLocallyFrom(ReadWhole("/etc/hosts"), ReadWhole("/etc/nsswitch.conf"), name);
}

}  // namespace corvantis::e2e
