/*
 * Builds an agent check-in request from the config and host facts, sends it as a PUT to the
 * intake, and turns a 200 reply into a new Registration held in PersistentRegistration. checkin
 * runs the steps in order: drop a registration held for another account, build the request,
 * exchange it, then adopt the result. adopt merges the reply with the previous registration,
 * writes it to the agentReg file and notifies listeners. A 403 reply instead replaces the held
 * registration with an expired copy. Save failures are only logged, so the held registration and
 * the file can differ.
 */
#include "tessary/registrar/checkin.h"

#include <algorithm>
#include <utility>

#include "common/cio/cio.h"
#include "common/http/http.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/platform/files.h"
#include "common/platform/host.h"
#include "common/text/text.h"
#include "common/timedhttp/exchange.h"
#include "tessary/versions/versions.h"

namespace corvantis::tessary::registrar {

namespace {

using OrderedJson = nlohmann::ordered_json;

// Stands in for the API key in the request's logged form, so trace lines never carry the real key.
constexpr char kMasked[] = "********";
// The CheckinIn value given to the expired copy of the registration after a 403 reply.
constexpr int64_t kAuthFailedCheckinIn = 3600;

// The key is a parameter so that Encode and String share one layout; ordered_json keeps the fields
// in insertion order, and an absent Aws, K8s or Agent becomes JSON null rather than a missing
// field.
OrderedJson requestJson(const checkinReq& r, std::string_view key) {
  OrderedJson data = OrderedJson::object();
  data["tags"] = r.Data.Tags;
  data["version"] = r.Data.Version;
  data["os"] = r.Data.Os;
  data["arch"] = r.Data.Arch;
  data["aws"] = r.Data.Aws ? ToJson(*r.Data.Aws) : OrderedJson(nullptr);
  data["k8s"] = r.Data.K8s ? ToJson(*r.Data.K8s) : OrderedJson(nullptr);
  data["projects"] = r.Data.Projects;
  OrderedJson j = OrderedJson::object();
  j["apiKey"] = key;
  j["agent"] = r.Agent ? OrderedJson(*r.Agent) : OrderedJson(nullptr);
  j["hostname"] = r.Hostname;
  j["systemId"] = r.SystemId;
  j["data"] = std::move(data);
  return j;
}

bool isHttpUrl(std::string_view url) {
  const std::string scheme = text::AsciiLower(url.substr(0, 8));
  return scheme.starts_with("http://") || scheme.starts_with("https://");
}

// A check-in goes on when its registration cannot be saved (a full disk, a read-only data directory):
// the file keeps the previous registration, and the operator learns why from this line.
void reportSave(const Status& saved, const std::string& path) {
  if (!saved) log::Error().Println("Failed to save agent registration", path, saved.error());
}

}  // namespace

// Carries ErrorKind::kAuthFailed so callers can tell this failure apart with Is().
Error authFailedError() { return Error("Authentication failed", ErrorKind::kAuthFailed); }

// Any nlohmann exception thrown while building or dumping the body becomes a failed result instead
// of escaping.
std::expected<std::string, Error> checkinReq::Encode() const {
  try {
    return json::Dump(requestJson(*this, Key));
  } catch (const nlohmann::json::exception& e) {
    return Fail(e.what());
  }
}

std::string checkinReq::String() const { return json::Dump(requestJson(*this, kMasked)); }

CheckinClient::CheckinClient(CheckinOptions options) : options_(std::move(options)) {}

Status CheckinClient::checkin() {
  // The config is read once, so every step of this check-in sees the same account, key and intake.
  const conf::Config config = options_.config();
  forgetOtherAccount(config);
  log::Info().Println("Performing agent checkin");
  const checkinReq req = buildRequest(config);
  log::Trace().Println("Body for checkin request", req.String());
  auto next = exchange(config, req);
  if (!next) return Fail(next.error());
  log::Info().Println("Checkin Successful");
  adopt(std::move(*next));
  return {};
}

// When the account has changed, the old registration is dropped and its file removed, so
// buildRequest and exchange send neither its agent id nor its Vexa-Auth token.
void CheckinClient::forgetOtherAccount(const conf::Config& config) {
  if (PersistentRegistration && PersistentRegistration->AccountId != config.Account) {
    PersistentRegistration.reset();
    reportSave(saveRegistration(), options_.agentReg);
  }
}

checkinReq CheckinClient::buildRequest(const conf::Config& config) const {
  checkinReq req;
  req.Key = config.Key;
  // The agent id is sent only when a registration is held; otherwise the request carries null.
  if (PersistentRegistration) req.Agent = PersistentRegistration->Agent;
  req.Hostname = options_.facts.hostname();
  req.Data.Tags = config.TagStrings();
  req.Data.Aws = options_.facts.getAwsData(options_.cancel);
  if (options_.facts.getK8sData) req.Data.K8s = options_.facts.getK8sData(config, options_.cancel);
  req.SystemId = options_.facts.systemId();
  req.Data.Version = versions::VersionAndBuild();
  req.Data.Os = platform::kOs;
  req.Data.Arch = platform::kArch;
  req.Data.Projects = config.Projects;
  return req;
}

// Returns the new registration without installing it, except on 403, where authFailed updates the
// held one.
std::expected<std::shared_ptr<Registration>, Error> CheckinClient::exchange(const conf::Config& config,
                                                                            const checkinReq& req) {
  const std::string url = fmt::format("{}/accounts/{}/agents/checkin", config.Intake, config.Account);
  auto body = req.Encode();
  if (!body) {
    log::Error().Println("Failed to create json for checkin request", req.String());
    return Fail(body.error());
  }
  if (!isHttpUrl(url)) {
    log::Error().Println("Failed to create http request for checkin", url);
    return Fail(fmt::format("unsupported protocol scheme in URL \"{}\"", url));
  }

  http::Request request{.method = "PUT",
                        .url = url,
                        .headers = {{"Accept", "application/json, text/json"},
                                    {"Connection", "close"},
                                    {"Content-Type", "application/json"},
                                    {"User-Agent", fmt::format("Corvantis/{}", versions::VersionAndBuild())}},
                        .body = std::move(*body),
                        .cancel = options_.cancel,
                        .bodyLimit = kMaxCheckinReply};
  // The token saved from an earlier reply is sent back; a first check-in goes without it.
  if (PersistentRegistration) request.headers.emplace_back("Vexa-Auth", PersistentRegistration->Auth);
  // A reply other than 200 is judged by its status alone.
  request.readBodyIf = [](const http::Response& head) { return head.status == 200; };

  log::Trace().Println("Sending request for checkin", url);
  timedhttp::TimedExchange timed(*options_.timeTrack);
  auto resp = timed.Do(std::move(request));
  // A stop called the check-in off: not a failure of the check-in, and nothing to report.
  auto cancelled = [](const Error& e) {
    log::Debug().Println("Checkin cancelled", e);
    return Fail(e);
  };
  // Cancellation is checked first, for both the request and the body read, so a stop is never
  // logged as a check-in error.
  if (!resp && resp.error().Is(ErrorKind::kCancelled)) return cancelled(resp.error());
  if (resp && !resp->bodyStatus && resp->bodyStatus.error().Is(ErrorKind::kCancelled))
    return cancelled(resp->bodyStatus.error());
  if (!resp) {
    if (resp.error().Is(ErrorKind::kTimeout)) {
      log::Error().Println("Timeout during checkin. Increasing timeout");
    } else {
      log::Error().Println("Could not complete checkin request", resp.error());
    }
    return Fail(resp.error());
  }

  // 403 is checked before any other status, so it alone expires the held registration.
  if (resp->status == 403) return Fail(authFailed().error());
  if (resp->status != 200) {
    log::Error().Println("Received unexpected status code on checkin", resp->StatusText());
    return Fail("Unexpected status code on checkin: " + resp->StatusText());
  }
  if (!resp->bodyStatus) {
    log::Error().Println("Failed to read body text from checkin", resp->bodyStatus.error());
    return Fail(resp->bodyStatus.error());
  }
  log::Trace().Println("Checkin response body:", resp->body);
  // Reached only after status 200 and a fully read body; every earlier return leaves the exchange
  // unmarked.
  timed.Succeeded();

  auto decoded = DecodeCheckinResponse(resp->body);
  if (!decoded) {
    log::Error().Println("Bad JSON in checkin response", decoded.error());
    return Fail(decoded.error());
  }
  auto next = std::make_shared<Registration>();
  // Only the CheckinResponse part comes from the JSON; Auth, SystemId and AccountId are filled in
  // below.
  static_cast<CheckinResponse&>(*next) = std::move(*decoded);
  next->Auth = resp->Header("Vexa-Auth").value_or("");
  if (!IsUsableToken(next->Auth)) {
    // Kept, it would fail every later check-in as a field that cannot be sent; without it the intake
    // hands out a new one.
    log::Warn().Println("Ignoring an unusable Vexa-Auth token in the checkin reply");
    next->Auth.clear();
  }
  // AccountId is recorded so that a later forgetOtherAccount can compare it with the configured
  // account.
  next->SystemId = req.SystemId;
  next->AccountId = config.Account;
  return next;
}

// A reply that omits Account keeps the old one, and a module whose settings arrive null keeps its
// old non-null settings. Modules missing from the new reply are not brought back.
void CheckinClient::adopt(std::shared_ptr<Registration> next) {
  if (const auto& old = PersistentRegistration) {
    if (!next->Account) next->Account = old->Account;
    if (old->Modules && next->Modules) {
      for (auto& [name, info] : *next->Modules) {
        if (info) continue;
        auto it = old->Modules->find(name);
        if (it == old->Modules->end() || !it->second) continue;
        log::Info().Println("Nil settings detected in new registration. Using old registration for", name);
        info = it->second;
      }
    }
  }

  // Installed before saving, because saveRegistration writes whatever PersistentRegistration
  // holds.
  PersistentRegistration = std::move(next);
  reportSave(saveRegistration(), options_.agentReg);
  notifyListeners();
}

// Listeners are notified even when no registration is held; the caller always gets an error of
// kind kAuthFailed.
Status CheckinClient::authFailed() {
  log::Error().Println(
      "Your credentials (API Key & Account ID) are not valid. If you have closed your account, please "
      "stop, disable, and uninstall the agent.");
  if (PersistentRegistration) {
    // Listeners may still be reading the held object: the expired registration is a changed copy.
    auto expired = std::make_shared<Registration>(*PersistentRegistration);
    expired->Expiration = datetime::Time::FromTimePoint(options_.clock->Now());
    expired->CheckinIn = kAuthFailedCheckinIn;
    PersistentRegistration = std::move(expired);
    reportSave(saveRegistration(), options_.agentReg);
  }
  notifyListeners();
  return Fail(authFailedError());
}

// With no registration held, the file is removed. A file that is already missing counts as
// success, and any other Stat error still leads to Remove, whose result is returned.
Status CheckinClient::saveRegistration() {
  const std::string& path = options_.agentReg;
  if (!PersistentRegistration) {
    auto info = platform::Stat(path);
    if (!info && info.error().Is(ErrorKind::kNotFound)) return {};
    return platform::Remove(path);
  }
  auto text = EncodeRegistration(*PersistentRegistration);
  if (!text) {
    log::Error().Println("Failed to create json to save registration", PersistentRegistration->String());
    return Fail(text.error());
  }
  // Replaced whole and flushed, so that a crash mid-write leaves the previous registration (and with it
  // the agent's identity) rather than a truncated file.
  return cio::StringWrite(*text, path, 0640, cio::Durability::kSync);
}

}  // namespace corvantis::tessary::registrar
