// IntakeSim: a local intake service on 127.0.0.1 for trying the agent out and for whole-program tests.
//
// It answers the agent's check-in the way the service does, from a scenario file (scenario.h):
//   PUT {intake}/accounts/{account}/agents/checkin        the check-in; {intake} is the base URL, whose one
//                                                          path segment (such as "/intake") may be anything
//   GET /modules/{name}/{version}/module.tgz?agent={id}    a module archive the reply points at
//   POST {intake}/accounts/{account}/agents/{id}/samples   a module's sample, with the "Vexa-Auth" token
//   GET /          a plain status page: agents, check-ins, offered modules, samples
//   GET /status    the same as JSON
// The check-in is checked as the service checks it: method PUT; the scenario's account in the path;
// "Content-Type: application/json", an "Accept" that admits JSON and a "User-Agent" of the agent;
// a JSON body of the agent's request shape; the scenario's API key (403 otherwise). The first check-in
// of an agent ("agent": null) gets a new agent identifier and a "Vexa-Auth" token; every later check-in
// of that identifier must carry that token (403 otherwise). Tokens are derived from the account, the API
// key and the identifier, so they stay valid across restarts of the simulator while the credentials
// stay the same. Every refusal is a JSON body {"error": "..."} with a fitting status; request bodies
// beyond the limit get 413 without being kept.
//
// The scenario file is watched: an edit is loaded (archives packed again) and used from the next
// check-in on; a file that fails to load leaves the previous scenario in force and its error is shown
// on the status page and logged.
//
// Ownership and threads: Start launches the server task and the scenario watcher task; Stop (also run by
// the destructor) ends both and returns once they have ended. Handlers run on the server's worker
// threads; all shared state is guarded by one mutex and the scenario is an immutable snapshot. The
// callbacks in the options run on those tasks and must not block for long.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "common/errors/error.h"
#include "common/sync/signal.h"
#include "common/sync/waitgroup.h"
#include "intake-sim/scenario.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace corvantis::fsnotify {
class Watcher;
}

namespace corvantis::intakesim {

struct IntakeSimOptions {
  std::string scenarioFile;
  // Resolves relative module folders; empty: the scenario file's directory.
  std::string root{};
  // 0: an ephemeral port.
  int port = 0;
  // The longest pause between two looks at the scenario file.
  std::chrono::nanoseconds scenarioPoll = std::chrono::seconds(1);
  // The largest request body accepted.
  size_t maxBody = 64 * 1024;
  // After each attempt to load an edited scenario, with its result.
  std::function<void(const Status&)> onReload = [](const Status&) {};
  // After each request to the sample endpoint, with its status (200 when the sample was accepted).
  std::function<void(int status)> onSample = [](int) {};
};

// The agent's identifier plus the credentials give its token.
std::string TokenFor(const Scenario& scenario, const std::string& agent);

class IntakeSim {
 public:
  // Loads the scenario (its error is returned as is), binds 127.0.0.1 and starts serving.
  static std::expected<std::unique_ptr<IntakeSim>, Error> Start(IntakeSimOptions options);
  ~IntakeSim();
  IntakeSim(const IntakeSim&) = delete;
  IntakeSim& operator=(const IntakeSim&) = delete;

  int Port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string Url() const;
  // The base URL to configure as the agent's intake: Url() + "/intake".
  std::string IntakeUrl() const { return Url() + "/intake"; }
  // What /status shows.
  nlohmann::ordered_json StatusJson() const;
  // Ends serving and watching; idempotent.
  void Stop();

 private:
  struct AgentRecord {
    std::string hostname, systemId, version, os, arch;
    std::string firstSeen, lastSeen;
    long checkins = 0;
    std::map<std::string, std::string> fetched;  // module name -> version fetched
  };
  struct Event {
    std::string time, agent, what;
    int status = 0;
  };
  struct Sample {
    std::string time, agent;
    nlohmann::json body;
  };

  explicit IntakeSim(IntakeSimOptions options);

  void route();
  void checkin(const httplib::Request& req, httplib::Response& res);
  void archive(const httplib::Request& req, httplib::Response& res);
  void sample(const httplib::Request& req, httplib::Response& res);
  int takeSample(const httplib::Request& req, httplib::Response& res);
  void statusPage(httplib::Response& res) const;
  void watchScenario();
  void reload();
  void recordCheckin(const std::string& agent, int status, const std::string& what);
  std::shared_ptr<const Scenario> scenario() const;

  const IntakeSimOptions options_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<fsnotify::Watcher> watcher_;
  int port_ = 0;
  sync::Signal stop_;
  sync::WaitGroup tasks_;
  std::once_flag stopOnce_;

  mutable std::mutex mu_;
  std::shared_ptr<const Scenario> scenario_;   // guarded by mu_
  std::string scenarioLoadedAt_;               // guarded by mu_
  std::string scenarioError_;                  // guarded by mu_: the last failed reload, "" after a good one
  std::map<std::string, AgentRecord> agents_;  // guarded by mu_
  std::deque<Event> events_;                   // guarded by mu_: the latest check-ins and downloads
  std::deque<Sample> samples_;                 // guarded by mu_: the latest samples
  long samplesTotal_ = 0;                      // guarded by mu_
  long samplesRefused_ = 0;                    // guarded by mu_
};

}  // namespace corvantis::intakesim
