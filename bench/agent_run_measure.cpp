// The whole agent measured with N modules: the real corvantis-config against an intake on 127.0.0.1
// that enables N copies of the behave_module test program (well-behaved: they answer every message).
//   - from the agent's start to every module's first answer (one check-in, N downloads, N starts);
//   - the agent's resident memory and threads once all N run (from /proc/PID/status);
//   - from SIGTERM to the agent's exit, every module obeying the end of its input.
// Usage: agent_run_measure [--https] CORVANTIS_CONFIG_EXE [N ...]     (default N: 10 50)
// With --https the intake and its downloads speak TLS (the agent trusts the test certificate through
// SSL_CERT_FILE), as a real intake does: the TLS library's own memory is then counted too.
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/build/build.h"
#include "e2e_support.h"
#include "module_fixture.h"
#include "support/http_server.h"
#include "support/temp_dir.h"
#include "tessary/overlord/store.h"

using namespace corvantis;
using namespace corvantis::tessary;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

std::string StatusField(int pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return line.substr(line.find_first_not_of(" \t", field.size() + 1));
  }
  return "?";
}

// True once `pid` has ended (it is then a zombie until waited for).
bool Exited(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  std::getline(in, stat);
  const auto close = stat.rfind(')');
  return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(part, pos)) != std::string::npos; pos += part.size()) ++n;
  return n;
}

void Measure(const std::string& exe, int n, bool https) {
  testsupport::TempDir dir;
  testsupport::TestHttpServer intake(https ? testsupport::TestHttpServer::Scheme::kHttps
                                           : testsupport::TestHttpServer::Scheme::kHttp);
  json modules = json::object();
  std::map<std::string, std::string> archives;
  for (int i = 0; i < n; ++i) {
    const std::string name = "m" + std::to_string(i);
    archives[name] = module::testing::BehaveArchive(name, "1.0", "well", 0);
    testsupport::WriteFile(dir.File(name + ".tgz"), archives[name]);
    modules[name] = {{"enabled", true},
                     {"settings", {{"i", i}}},
                     {"location",
                      {{"url", intake.Url() + "/archives/" + name},
                       {"hash", *overlord::fileMd5(dir.File(name + ".tgz"))},
                       {"version", "1.0"}}}};
  }
  const std::string reply = json{
      {"agent", "agent-1"},
      {"checkinIn", 300},
      {"expiration", "2099-01-01T00:00:00Z"},
      {"configModule", {{"version", "2.2.0." + std::string(build::Build)}}},
      {"modules", modules}}.dump();
  intake.Handle("/intake/accounts/.*/agents/checkin", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("Vexa-Auth", "tok-1");
    res.set_content(reply, "application/json");
  });
  intake.Handle("/archives/(.+)", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content(archives.at(req.matches[1]), "application/octet-stream");
  });
  testsupport::WriteFile(
      dir.File("agent.ini"),
      "account = 0123abcd-4567-89ef-0123-456789abcdef\napikey = k3y-for-tests-0123456789xyz\n"
      "intake = " +
          intake.Url() +
          "/intake\ntags = bench:1\ndocker = false\n"
          "kubernetes =\ncanary = false\nprojects =\n");
  std::filesystem::create_directories(dir.File("data"));
  const std::string log = dir.File("agent.log");
  const auto start = Clock::now();
  const pid_t pid = e2e::Spawn(
      exe, {"-log", log, "-verbose", "6", "-datadir", dir.File("data"), "-config", dir.File("agent.ini")},
      {{"AWS_EC2_METADATA_DISABLED", "true"}, {"SSL_CERT_FILE", testsupport::TestHttpServer::CaFile()}},
      dir.File("out.txt"), dir.File("err.txt"));
  const bool all = e2e::Eventually(
      [&] {
        return Exited(pid) ||
               Count(testsupport::ReadFile(log), "Settings:{\"got\":\"initial\"") >= static_cast<size_t>(n);
      },
      120s);
  const auto ready = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  const std::string rss = StatusField(pid, "VmRSS"), threads = StatusField(pid, "Threads");
  const std::string text = testsupport::ReadFile(log);
  if (!all)
    std::cerr << "the agent's log when it did not get there:\n"
              << text.substr(text.size() > 3000 ? text.size() - 3000 : 0);
  const size_t retried = Count(text, "Recovered error inside");
  if (retried > 0) {
    const size_t at = text.find("Recovered error inside");
    std::cerr << "first retried failure: " << text.substr(at, text.find('\n', at) - at) << "\n";
  }
  const auto stop = Clock::now();
  kill(pid, SIGTERM);
  const int status = e2e::WaitExit(pid, 120s);
  const auto stopped = std::chrono::duration<double, std::milli>(Clock::now() - stop).count();
  std::cout << n << " modules: " << (all ? "all" : "NOT all") << " first messages " << ready
            << " ms after start; agent resident " << rss << ", threads " << threads << "; SIGTERM to exit "
            << stopped << " ms (status " << status << "); failed attempts retried: " << retried << "\n";
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const bool https = argc > 1 && std::string(argv[1]) == "--https";
  if (https) ++first;
  if (argc <= first) {
    std::cerr << "usage: agent_run_measure [--https] CORVANTIS_CONFIG_EXE [N ...]\n";
    return 2;
  }
  if (!e2e::HostNameResolvesLocally()) {
    std::cerr << "the host name lookup at check-in would leave the machine\n";
    return 1;
  }
  std::vector<int> sizes;
  for (int i = first + 1; i < argc; ++i) sizes.push_back(std::atoi(argv[i]));
  if (sizes.empty()) sizes = {10, 50};
  for (int n : sizes) Measure(argv[first], n, https);
}
