#include "e2e_support.h"

#include <fstream>
#include <sstream>
#include <string_view>
#include <thread>

#include "common/platform/environment.h"
#include "common/platform/host.h"

namespace corvantis::e2e {

bool InheritedByPrograms(std::string_view entry) {
  for (std::string_view dropped :
       {"CORVANTIS_", "HTTP_PROXY=", "HTTPS_PROXY=", "http_proxy=", "https_proxy=", "NO_PROXY=", "no_proxy=",
        "INVOCATION_ID=", "NOTIFY_SOCKET=", "AWS_EC2_METADATA_"}) {
    if (entry.starts_with(dropped)) return false;
  }
  return true;
}

std::vector<std::string> SpawnEnvironment(const Env& env) {
  // A variable given in `env` replaces the inherited one of that name: with both, the program would see
  // whichever came first.
  const auto given = [&](std::string_view entry) {
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const auto& [n, v] : env) {
      if (n == name) return true;
    }
    return false;
  };
  std::vector<std::string> entries;
  for (const std::string& e : platform::EnvironmentEntries()) {
    if (InheritedByPrograms(e) && !given(e)) entries.push_back(e);
  }
  for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
  return entries;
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
  const auto name = platform::HostName();
  if (!name) return false;
#if defined(_WIN32)
  // Under Wine, which these tests run in, names are looked up by the machine's own resolver, whose files
  // Wine shows on drive Z:.
  return HostNameResolvesLocallyFrom(ReadWhole("Z:\\etc\\hosts"), ReadWhole("Z:\\etc\\nsswitch.conf"), *name);
#else
  return HostNameResolvesLocallyFrom(ReadWhole("/etc/hosts"), ReadWhole("/etc/nsswitch.conf"), *name);
#endif
}

}  // namespace corvantis::e2e
