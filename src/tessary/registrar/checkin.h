// The check-in: the agent's one conversation with the intake service, and the registration file it
// keeps.
//
// A CheckinClient holds what one check-in needs from the registrar: the live configuration, the path of
// "agent-registration.json", the registration held so far, the registrar's time-out tracker and the way
// to hand a registration to the registrar's listeners. checkin() performs one HTTP PUT of the machine's
// facts, turns a 200 reply into the new held Registration, writes the file and notifies; every failure
// is logged once here and returned.
//
//   CheckinClient client({.config = [&] { return liveConfig(); }, .agentReg = paths.AgentReg,
//                         .timeTrack = tracker, .notifyListeners = [&](auto reg) { ... }});
//   if (auto s = client.checkin(); !s && s.error().Is(ErrorKind::kAuthFailed)) ...
//
// Thread safety: a CheckinClient is used by one task at a time (the registrar's check-in task, or the
// connection check before any task exists). PersistentRegistration is written only by that task; the
// objects it points to are never changed once held, so listeners may read them from any task.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "common/conf/config.h"
#include "common/errors/error.h"
#include "common/platform/clock.h"
#include "common/sync/signal.h"
#include "common/timeout/tracker.h"
#include "tessary/registrar/identity.h"
#include "tessary/registrar/k8s_metadata.h"
#include "tessary/registrar/metadata.h"
#include "tessary/registrar/registration.h"

namespace corvantis::tessary::registrar {

// The intake refused the credentials: "Authentication failed", ErrorKind::kAuthFailed.
Error authFailedError();

// The largest check-in reply body read; a longer one fails the check-in.
inline constexpr uint64_t kMaxCheckinReply = 16 * 1024 * 1024;

// The request body. Keys in this order; none is ever left out.
struct checkinReqData {
  std::vector<std::string> Tags;      // "tags"
  std::string Version;                // "version"
  std::string Os;                     // "os"
  std::string Arch;                   // "arch"
  std::optional<AwsData> Aws;         // "aws"
  std::optional<K8sData> K8s;         // "k8s"
  std::vector<std::string> Projects;  // "projects"
};

struct checkinReq {
  std::string Key;                   // "apiKey": a secret
  std::optional<std::string> Agent;  // "agent"
  std::string Hostname;              // "hostname"
  std::string SystemId;              // "systemId"
  checkinReqData Data;               // "data"

  // The JSON form (compact, keys in order) with the real API key: what is sent.
  std::expected<std::string, Error> Encode() const;
  // The same form with the API key shown as eight asterisks: for log lines.
  std::string String() const;
};

// The facts gathered at each check-in, in the order they are gathered. The defaults are the real
// lookups; tests replace them. The lookups over the network are given the check-in's cancel signal
// (may be null), and give absent once it is raised.
struct CheckinFacts {
  std::function<std::string()> hostname = [] { return FullyQualifiedHostName(); };
  std::function<std::optional<AwsData>(const sync::Signal* cancel)> getAwsData =
      [](const sync::Signal* cancel) { return ProcessAwsMetadata().getAwsData(cancel); };
  // Given the configuration of this check-in (its cluster name). Unset: no Kubernetes facts ("k8s": null).
  std::function<std::optional<K8sData>(const conf::Config&, const sync::Signal* cancel)> getK8sData =
      [](const conf::Config& config, const sync::Signal* cancel) {
        return ProcessK8sMetadata().getK8sData(config.Kubernetes, cancel);
      };
  std::function<std::string()> systemId = [] { return SystemId(); };
};

struct CheckinOptions {
  // A copy of the configuration as it stands now; called once per check-in.
  std::function<conf::Config()> config;
  // The registration file.
  std::string agentReg;
  // Proposes the time limit of each exchange and learns from its outcome; must outlive the client.
  timeout::Tracker* timeTrack = nullptr;
  // Calls off a check-in in flight when raised (the registrar's stop); null: never. Must outlive the
  // client.
  const sync::Signal* cancel = nullptr;
  // Hands the held registration (possibly none) to every listener; may block until each has room.
  std::function<void(std::shared_ptr<const Registration>)> notifyListeners = [](auto) {};
  CheckinFacts facts{};
  // The time of day a refused registration expires at.
  std::shared_ptr<platform::Clock> clock = platform::RealClock();
};

class CheckinClient {
 public:
  explicit CheckinClient(CheckinOptions options);

  // One check-in; see the top of this file. Fails with authFailedError() on a 403 reply (the held
  // registration then expires now with CheckinIn 3600, is saved and handed to the listeners), with a
  // kTimeout error when the time limit struck before a reply (the tracker counts the failure), and with
  // the logged error otherwise. A registration file that cannot be written does not fail it; the write's
  // error is logged ("Failed to save agent registration", the path, the error) and the file keeps
  // what it held. A check-in called off by the cancel signal fails with ErrorKind::kCancelled, logs only
  // at Debug, counts nothing and leaves the held registration and its file as they were.
  Status checkin();

  // Writes the held registration to the file — a temporary file beside it, flushed and renamed over
  // it, mode 0640, so the file is always a whole registration — or removes the file when none is held.
  Status saveRegistration();

  // The system identifier this client checks in with.
  std::string SystemId() const { return options_.facts.systemId(); }

  // The registration held; absent until loaded or obtained.
  std::shared_ptr<const Registration> PersistentRegistration;

 private:
  // The steps of one check-in, in order. A registration of another account is dropped, and its file
  // removed, before anything is sent.
  void forgetOtherAccount(const conf::Config& config);
  // The request: the machine's facts, gathered now.
  checkinReq buildRequest(const conf::Config& config) const;
  // Sends the request and turns a 200 reply into the registration it carries; every failure is logged
  // here (a 403 reply through authFailed).
  std::expected<std::shared_ptr<Registration>, Error> exchange(const conf::Config& config,
                                                               const checkinReq& req);
  // Holds `next` (keeping the account and the module settings the reply left out from the registration
  // held before), saves it and hands it to the listeners.
  void adopt(std::shared_ptr<Registration> next);

  void notifyListeners() { options_.notifyListeners(PersistentRegistration); }
  Status authFailed();

  CheckinOptions options_;
};

}  // namespace corvantis::tessary::registrar
