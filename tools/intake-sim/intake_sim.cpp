#include "intake-sim/intake_sim.h"

#include <fmt/format.h>
#include <httplib.h>
#include <openssl/hmac.h>

#include <random>
#include <thread>

#include "common/datetime/datetime.h"
#include "common/fsnotify/fsnotify.h"
#include "common/json/json.h"
#include "common/log/log.h"
#include "common/safefunc/safefunc.h"
#include "common/sync/select.h"
#include "common/text/text.h"

namespace corvantis::intakesim {

using Json = nlohmann::json;
using nlohmann::ordered_json;

namespace {

// The check-in path under any one-segment base path, with the account as group 1.
constexpr char kCheckinPath[] = R"((?:/[A-Za-z0-9_\-]+)?/accounts/([^/]*)/agents/checkin)";
// A module's samples, with the account as group 1 and the agent as group 2.
constexpr char kSamplePath[] = R"((?:/[A-Za-z0-9_\-]+)?/accounts/([^/]*)/agents/([^/]*)/samples)";
// Archive downloads take no base path: the module name is group 1 and the version is group 2.
constexpr char kArchivePath[] = R"(/modules/([^/]+)/([^/]+)/module\.tgz)";
// The name under which the agent program itself is offered.
constexpr char kConfigModuleName[] = "corvantis-config";
// How many check-ins and samples the status page keeps.
constexpr size_t kKeepEvents = 100;
constexpr size_t kKeepSamples = 50;

// The current time to the second: replies and the status page need no more.
datetime::Time wholeSecondsNow() { return datetime::Time::FromUnix(datetime::Time::Now().UnixSeconds(), 0); }

std::string nowText() { return datetime::Format(wholeSecondsNow()); }

// Every refusal body is one JSON object {"error": why} followed by a newline.
void refuse(httplib::Response& res, int status, const std::string& why) {
  res.status = status;
  res.set_content(Json::object({{"error", why}}).dump() + "\n", "application/json");
}

// Handlers run on the server's threads, so the single generator, seeded once, is used under its
// own mutex. The id is "agent-" followed by 16 zero-padded hex digits.
std::string newAgentId() {
  static std::mutex mu;
  static std::mt19937_64 gen{std::random_device{}()};
  std::lock_guard lock(mu);
  return fmt::format("agent-{:016x}", gen());
}

// Checks the shape of the check-in body; the first fault found, or "" when it has the agent's shape.
std::string requestFault(const Json& body) {
  if (!body.is_object()) return "the body must be a JSON object";
  // Reports a missing key separately from a key of the wrong kind; prefix names nested keys, as in
  // "data.tags" is missing.
  auto need = [&](const Json& obj, const std::string& prefix, const std::string& key, auto&& ok,
                  std::string_view kind) -> std::string {
    if (!obj.contains(key)) return fmt::format("\"{}{}\" is missing", prefix, key);
    if (!ok(obj[key])) return fmt::format("\"{}{}\" must be {}", prefix, key, kind);
    return "";
  };
  auto isText = [](const Json& v) { return v.is_string(); };
  auto isTextOrNull = [](const Json& v) { return v.is_string() || v.is_null(); };
  auto isObjectOrNull = [](const Json& v) { return v.is_object() || v.is_null(); };
  auto isTexts = [](const Json& v) {
    if (!v.is_array()) return false;
    for (const auto& e : v) {
      if (!e.is_string()) return false;
    }
    return true;
  };
  // The braced list evaluates every check first, left to right, and the loop returns the first
  // fault in that order, so a bad apiKey is reported before a bad agent.
  for (std::string f :
       {need(body, "", "apiKey", isText, "a text"), need(body, "", "agent", isTextOrNull, "a text or null"),
        need(body, "", "hostname", isText, "a text"), need(body, "", "systemId", isText, "a text"),
        need(
            body, "", "data", [](const Json& v) { return v.is_object(); }, "an object")}) {
    if (!f.empty()) return f;
  }
  // Only reached once "data" is known to be an object.
  const Json& data = body["data"];
  for (std::string f :
       {need(data, "data.", "tags", isTexts, "an array of texts"),
        need(data, "data.", "version", isText, "a text"), need(data, "data.", "os", isText, "a text"),
        need(data, "data.", "arch", isText, "a text"),
        need(data, "data.", "aws", isObjectOrNull, "an object or null"),
        need(data, "data.", "k8s", isObjectOrNull, "an object or null"),
        need(data, "data.", "projects", isTexts, "an array of texts")}) {
    if (!f.empty()) return f;
  }
  return "";
}

// For the refusals the server library makes itself, which come without a body.
std::string reason(int status) {
  switch (status) {
    case 400:
      return "bad request";
    case 404:
      return "not found: see / for what this service offers";
    case 405:
      return "method not allowed";
    case 413:
      return "request body too large";
    case 414:
      return "request target too long";
    default:
      // Any other status, such as 503, becomes "HTTP status 503".
      return fmt::format("HTTP status {}", status);
  }
}

// Escapes only <, >, & and the double quote.
std::string htmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Strings appear as their text and any other value as its JSON text, so the number 3 shows as 3.
std::string cell(const ordered_json& v) {
  return htmlEscape(v.is_string() ? v.get<std::string>() : json::Dump(v));
}

}  // namespace

// Computes the HMAC-SHA256 of the agent id, keyed by the account and API key joined by a newline,
// as 64 lowercase hex digits. The same agent always gets the same token while both stay unchanged,
// so tokens outlive a restart of the simulator, and editing either in the scenario makes every
// issued token fail.
std::string TokenFor(const Scenario& scenario, const std::string& agent) {
  const std::string key = scenario.account + "\n" + scenario.apiKey;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(agent.data()), agent.size(), out, &size);
  return text::HexLower(std::string_view(reinterpret_cast<const char*>(out), size));
}

IntakeSim::IntakeSim(IntakeSimOptions options) : options_(std::move(options)) {}

std::expected<std::unique_ptr<IntakeSim>, Error> IntakeSim::Start(IntakeSimOptions options) {
  // A scenario that does not load stops the start before any server exists.
  auto scenario = LoadScenario(options.scenarioFile, options.root);
  if (!scenario) return std::unexpected(scenario.error());
  std::unique_ptr<IntakeSim> sim(new IntakeSim(std::move(options)));
  sim->scenario_ = std::make_shared<const Scenario>(std::move(*scenario));
  sim->scenarioLoadedAt_ = nowText();
  sim->server_ = std::make_unique<httplib::Server>();
  sim->route();
  // Port 0 lets the library choose a free port and return it; bind_to_port only reports success,
  // so the requested port is copied then. A port that is not positive below means the bind failed.
  if (sim->options_.port == 0) {
    sim->port_ = sim->server_->bind_to_any_port("127.0.0.1");
  } else if (sim->server_->bind_to_port("127.0.0.1", sim->options_.port)) {
    sim->port_ = sim->options_.port;
  }
  if (sim->port_ <= 0) return Fail(fmt::format("cannot listen on 127.0.0.1:{}", sim->options_.port));
  // listen_after_bind runs the accept loop until stop(); tasks_ lets Stop wait for it.
  safefunc::GoWaitGroup(sim->tasks_, "intake-http", [s = sim.get()] { s->server_->listen_after_bind(); });
  // stop() only takes effect once the accept loop runs.
  while (!sim->server_->is_running()) std::this_thread::yield();

  fsnotify::WatcherOptions watch;
  watch.maxPollDelay = sim->options_.scenarioPoll;
  // A poll interval shorter than the default first pause also shortens that pause.
  watch.firstPause = std::min<std::chrono::nanoseconds>(watch.firstPause, sim->options_.scenarioPoll);
  sim->watcher_ = std::make_unique<fsnotify::Watcher>(watch);
  if (auto s = sim->watcher_->Add(sim->options_.scenarioFile); !s) {
    // The server task is already running, so it is stopped and joined before the error is
    // returned.
    sim->Stop();
    return Fail(fmt::format("cannot watch {}: {}", sim->options_.scenarioFile, s.error().text()));
  }
  safefunc::GoWaitGroup(sim->tasks_, "scenario-watch", [s = sim.get()] { s->watchScenario(); });
  log::Info().Println("Intake simulator listening on", sim->Url(), "intake", sim->IntakeUrl());
  return sim;
}

// Stop runs its body only once, so an explicit Stop followed by destruction does nothing twice.
IntakeSim::~IntakeSim() { Stop(); }

void IntakeSim::Stop() {
  std::call_once(stopOnce_, [this] {
    // Raising stop_ first ends watchScenario's wait and stopping the server ends
    // listen_after_bind; only then can tasks_.Wait return.
    stop_.Raise();
    if (server_) server_->stop();
    if (watcher_) (void)watcher_->Close();  // closing cannot fail
    tasks_.Wait();
  });
}

std::string IntakeSim::Url() const { return fmt::format("http://127.0.0.1:{}", port_); }

std::shared_ptr<const Scenario> IntakeSim::scenario() const {
  // Returns a copy of the pointer taken under mu_, so a request keeps its snapshot alive even
  // after reload replaces it.
  std::lock_guard lock(mu_);
  return scenario_;
}

void IntakeSim::route() {
  httplib::Server& s = *server_;
  // The library refuses bodies over maxBody with 413, which the error handler below turns into a
  // JSON refusal.
  s.set_payload_max_length(options_.maxBody);
  s.set_read_timeout(std::chrono::seconds(10));
  // Every refusal carries a JSON error, also those the server library makes itself (404, 413, 400).
  s.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        // A response that already has a body, such as one set by refuse, is left as it is.
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        refuse(res, res.status, reason(res.status));
        return httplib::Server::HandlerResponse::Handled;
      }));
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    refuse(res, 500, "internal error");
  });
  auto onCheckin = [this](const httplib::Request& req, httplib::Response& res) { checkin(req, res); };
  auto onSample = [this](const httplib::Request& req, httplib::Response& res) { sample(req, res); };
  // Check-in and sample paths also take the wrong methods, so the handlers can answer 405 with an
  // Allow header instead of the library's 404.
  s.Put(kCheckinPath, onCheckin);
  s.Get(kCheckinPath, onCheckin);
  s.Post(kCheckinPath, onCheckin);
  s.Delete(kCheckinPath, onCheckin);
  s.Post(kSamplePath, onSample);
  s.Put(kSamplePath, onSample);
  s.Get(kSamplePath, onSample);
  s.Get(kArchivePath, [this](const httplib::Request& req, httplib::Response& res) { archive(req, res); });
  s.Get("/status", [this](const httplib::Request&, httplib::Response& res) {
    res.set_content(StatusJson().dump(2) + "\n", "application/json");
  });
  s.Get("/", [this](const httplib::Request&, httplib::Response& res) { statusPage(res); });
}

// Keeps the newest 100 events, dropping the oldest first; archive() appends to the same list.
void IntakeSim::recordCheckin(const std::string& agent, int status, const std::string& what) {
  std::lock_guard lock(mu_);
  events_.push_back({nowText(), agent, what, status});
  while (events_.size() > kKeepEvents) events_.pop_front();
}

// Checks run in a fixed order, and the first failure decides the status: method (405), account
// (403), Content-Type (415), Accept (406), User-Agent (400), JSON and shape (400), API key (403),
// then the agent's token (403). A POST therefore gets 405 whatever else is wrong.
void IntakeSim::checkin(const httplib::Request& req, httplib::Response& res) {
  auto sc = scenario();
  // Refusals are recorded too, with the agent left empty until the body has named one.
  auto no = [&](int status, const std::string& why, const std::string& agent = "") {
    refuse(res, status, why);
    recordCheckin(agent, status, why);
    log::Warn().Println("Refused check-in", status, why);
  };
  if (req.method != "PUT") {
    res.set_header("Allow", "PUT");
    return no(405, fmt::format("the check-in is a PUT, not a {}", req.method));
  }
  const std::string account = req.matches[1];
  if (account != sc->account) return no(403, fmt::format("unknown account \"{}\"", account));
  const std::string contentType = req.get_header_value("Content-Type");
  if (!contentType.starts_with("application/json")) {
    return no(415, fmt::format("Content-Type must be application/json, not \"{}\"", contentType));
  }
  const std::string accept = req.get_header_value("Accept");
  // An empty or missing Accept header admits neither type and gets 406.
  if (accept.find("application/json") == std::string::npos && accept.find("*/*") == std::string::npos) {
    return no(406, fmt::format("Accept must admit application/json, not \"{}\"", accept));
  }
  const std::string userAgent = req.get_header_value("User-Agent");
  if (!userAgent.starts_with("Corvantis/")) {
    return no(400, fmt::format("User-Agent must be Corvantis/<version>, not \"{}\"", userAgent));
  }
  auto body = json::Parse<nlohmann::json>(req.body);
  if (!body) return no(400, fmt::format("malformed JSON: {}", body.error().text()));
  if (std::string fault = requestFault(*body); !fault.empty()) return no(400, fault);
  if ((*body)["apiKey"] != sc->apiKey) return no(403, "invalid API key");

  std::string agent;
  // A null agent registers anew and needs no token. A named agent only needs the token that
  // matches its id and need not be in agents_, so an agent keeps working after the simulator
  // restarts.
  if ((*body)["agent"].is_null()) {
    agent = newAgentId();
  } else {
    agent = (*body)["agent"].get<std::string>();
    if (!req.has_header("Vexa-Auth")) return no(403, "missing Vexa-Auth token", agent);
    if (req.get_header_value("Vexa-Auth") != TokenFor(*sc, agent)) {
      return no(403, "invalid Vexa-Auth token for agent " + agent, agent);
    }
  }
  const Json& data = (*body)["data"];

  ordered_json reply;
  reply["agent"] = agent;
  const bool offerUpgrade = sc->configModule.has_value();
  {
    std::lock_guard lock(mu_);
    // operator[] creates the record on an agent's first check-in, and firstSeen is set only then.
    AgentRecord& a = agents_[agent];
    if (a.firstSeen.empty()) a.firstSeen = nowText();
    a.lastSeen = nowText();
    a.hostname = (*body)["hostname"];
    a.systemId = (*body)["systemId"];
    a.version = data["version"];
    a.os = data["os"];
    a.arch = data["arch"];
    ++a.checkins;
  }
  // The agent id rides in the query so archive() can credit the download; hash is the archive's
  // MD5.
  auto location = [&](const std::string& name, const std::string& version, const Archive& archive) {
    return ordered_json{
        {"url", fmt::format("{}/modules/{}/{}/module.tgz?agent={}", Url(), name, version, agent)},
        {"hash", archive.md5},
        {"version", version}};
  };
  if (offerUpgrade) {
    reply["configModule"] = location(kConfigModuleName, sc->configModule->version, sc->configModule->archive);
  }
  reply["modules"] = ordered_json::object();
  for (const auto& [name, m] : sc->modules) {
    // A module that the scenario sets to null is sent as null.
    if (!m) {
      reply["modules"][name] = nullptr;
      continue;
    }
    ordered_json entry{{"enabled", m->enabled}};
    // enabled and settings are always sent; location is sent only when the module has an archive.
    if (m->archive) entry["location"] = location(name, m->version, *m->archive);
    entry["settings"] = m->settings;
    reply["modules"][name] = std::move(entry);
  }
  reply["checkinIn"] = sc->checkinIn;
  // A fixed expiration from the scenario wins; otherwise it is expiresIn seconds from now, to the
  // second, so 3600 gives one hour after this check-in.
  const datetime::Time expiration =
      sc->expiration ? *sc->expiration : wholeSecondsNow().Add(std::chrono::seconds(sc->expiresIn));
  reply["expiration"] = datetime::Format(expiration);
  reply["account"] = {{"disabled", sc->accountDisabled}};

  // The token goes back in the header for every accepted agent, newly registered ones included.
  res.set_header("Vexa-Auth", TokenFor(*sc, agent));
  res.set_content(json::Dump(reply), "application/json");
  recordCheckin(agent, 200, offerUpgrade ? "registered; upgrade offered" : "registered");
  log::Info().Println("Check-in from", agent, "host", (*body)["hostname"].get<std::string>(), "version",
                      data["version"].get<std::string>());
}

// A request for the agent program's name matches only the current upgrade offer's version. Other
// names, or that name with another version, are looked up among the modules, which must have an
// archive.
void IntakeSim::archive(const httplib::Request& req, httplib::Response& res) {
  auto sc = scenario();
  const std::string name = req.matches[1];
  const std::string version = req.matches[2];
  const Archive* found = nullptr;
  if (name == kConfigModuleName && sc->configModule && sc->configModule->version == version) {
    found = &sc->configModule->archive;
  } else if (auto it = sc->modules.find(name);
             it != sc->modules.end() && it->second && it->second->version == version && it->second->archive) {
    found = &*it->second->archive;
  }
  if (!found) return refuse(res, 404, fmt::format("no archive for module {} version {}", name, version));
  // The agent parameter may be empty or unknown: the download is logged as an event either way,
  // but only a known agent's fetched map is updated.
  const std::string agent = req.get_param_value("agent");
  {
    std::lock_guard lock(mu_);
    if (auto a = agents_.find(agent); a != agents_.end()) a->second.fetched[name] = version;
    events_.push_back({nowText(), agent, fmt::format("downloaded {} {}", name, version), 200});
    while (events_.size() > kKeepEvents) events_.pop_front();
  }
  log::Info().Println("Serving archive", name, version, "to", agent.empty() ? "(unknown)" : agent);
  // The archive stays alive with the response even if the scenario is replaced meanwhile.
  auto bytes = found->bytes;
  res.set_content_provider(bytes->size(), "application/gzip",
                           [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
                             // Each call writes the requested slice, clipped at the end of the
                             // archive.
                             sink.write(bytes->data() + offset, std::min(length, bytes->size() - offset));
                             return true;
                           });
}

void IntakeSim::sample(const httplib::Request& req, httplib::Response& res) {
  // onSample hears every status, 200 included; only refusals are counted here.
  const int status = takeSample(req, res);
  if (status != 200) {
    std::lock_guard lock(mu_);
    ++samplesRefused_;
  }
  options_.onSample(status);
}

// Checks run in this order: method (405), account (403), token for the agent in the path (403),
// Content-Type (415), JSON (400), object (400). The agent need not have checked in; a matching
// token is enough.
int IntakeSim::takeSample(const httplib::Request& req, httplib::Response& res) {
  auto sc = scenario();
  auto no = [&](int status, const std::string& why) {
    refuse(res, status, why);
    return status;
  };
  if (req.method != "POST") {
    res.set_header("Allow", "POST");
    return no(405, fmt::format("samples are POSTed, not {}", req.method));
  }
  const std::string account = req.matches[1];
  const std::string agent = req.matches[2];
  if (account != sc->account) return no(403, fmt::format("unknown account \"{}\"", account));
  if (!req.has_header("Vexa-Auth")) return no(403, "missing Vexa-Auth token");
  if (req.get_header_value("Vexa-Auth") != TokenFor(*sc, agent)) {
    return no(403, "invalid Vexa-Auth token for agent " + agent);
  }
  if (!req.get_header_value("Content-Type").starts_with("application/json")) {
    return no(415, "Content-Type must be application/json");
  }
  auto body = json::Parse<Json>(req.body);
  if (!body) return no(400, fmt::format("malformed JSON: {}", body.error().text()));
  if (!body->is_object()) return no(400, "a sample is a JSON object");
  {
    std::lock_guard lock(mu_);
    // Keeps the newest 50 samples, while samplesTotal_ counts every accepted one.
    samples_.push_back({nowText(), agent, std::move(*body)});
    while (samples_.size() > kKeepSamples) samples_.pop_front();
    ++samplesTotal_;
  }
  res.set_content(R"({"accepted":true})", "application/json");
  return 200;
}

// Builds the whole report under one hold of mu_, reading scenario_ directly rather than through
// scenario(). Events and samples are listed newest first.
ordered_json IntakeSim::StatusJson() const {
  std::lock_guard lock(mu_);
  const Scenario& sc = *scenario_;
  ordered_json out;
  out["intake"] = IntakeUrl();
  out["scenario"] = {{"file", sc.file}, {"loadedAt", scenarioLoadedAt_}, {"error", scenarioError_}};
  ordered_json agents = ordered_json::array();
  for (const auto& [id, a] : agents_) {
    agents.push_back({{"agent", id},
                      {"hostname", a.hostname},
                      {"systemId", a.systemId},
                      {"version", a.version},
                      {"os", a.os},
                      {"arch", a.arch},
                      {"firstSeen", a.firstSeen},
                      {"lastSeen", a.lastSeen},
                      {"checkins", a.checkins},
                      {"fetched", a.fetched}});
  }
  out["agents"] = std::move(agents);
  ordered_json events = ordered_json::array();
  for (auto it = events_.rbegin(); it != events_.rend(); ++it) {
    events.push_back({{"time", it->time}, {"agent", it->agent}, {"status", it->status}, {"what", it->what}});
  }
  out["checkins"] = std::move(events);
  ordered_json modules = ordered_json::array();
  for (const auto& [name, m] : sc.modules) {
    if (!m) {
      // A null module shows "offered" as the text "null".
      modules.push_back({{"name", name}, {"offered", "null"}});
      continue;
    }
    modules.push_back({{"name", name},
                       {"version", m->version},
                       {"enabled", m->enabled},
                       {"hash", m->archive ? m->archive->md5 : ""},
                       {"size", m->archive ? m->archive->bytes->size() : 0},
                       {"folder", m->archive ? m->archive->folder : ""},
                       {"settings", m->settings}});
  }
  out["modules"] = std::move(modules);
  if (sc.configModule) {
    out["configModule"] = {{"version", sc.configModule->version},
                           {"hash", sc.configModule->archive.md5},
                           {"size", sc.configModule->archive.bytes->size()}};
  } else {
    out["configModule"] = nullptr;
  }
  ordered_json samples = ordered_json::array();
  for (auto it = samples_.rbegin(); it != samples_.rend(); ++it) {
    samples.push_back({{"time", it->time}, {"agent", it->agent}, {"sample", it->body}});
  }
  out["samples"] = {{"total", samplesTotal_}, {"refused", samplesRefused_}, {"latest", std::move(samples)}};
  return out;
}

void IntakeSim::statusPage(httplib::Response& res) const {
  const ordered_json st = StatusJson();
  // The page reloads itself every five seconds.
  std::string h =
      "<!doctype html>\n<html><head><meta charset=\"utf-8\"><meta http-equiv=\"refresh\" content=\"5\">"
      "<title>Corvantis intake simulator</title></head><body>\n<h1>Corvantis intake simulator</h1>\n";
  h += fmt::format("<p>Intake URL: <code>{}</code><br>Scenario: <code>{}</code>, loaded {}</p>\n",
                   cell(st["intake"]), cell(st["scenario"]["file"]), cell(st["scenario"]["loadedAt"]));
  // The failure notice appears only while the last reload has failed; reload clears the error on
  // success.
  if (!st["scenario"]["error"].get<std::string>().empty()) {
    h += fmt::format("<p><b>The last edit of the scenario failed to load:</b> {}</p>\n",
                     cell(st["scenario"]["error"]));
  }
  // A row lacking a column gets an empty cell.
  auto table = [&](const std::string& title, const ordered_json& rows, std::vector<std::string> cols) {
    h += fmt::format("<h2>{}</h2>\n<table border=\"1\" cellpadding=\"3\"><tr>", htmlEscape(title));
    for (const auto& c : cols) h += "<th>" + htmlEscape(c) + "</th>";
    h += "</tr>\n";
    for (const auto& r : rows) {
      h += "<tr>";
      for (const auto& c : cols) h += "<td>" + (r.contains(c) ? cell(r[c]) : std::string()) + "</td>";
      h += "</tr>\n";
    }
    h += "</table>\n";
  };
  table("Agents", st["agents"],
        {"agent", "hostname", "version", "os", "arch", "checkins", "lastSeen", "fetched"});
  table("Offered modules", st["modules"], {"name", "version", "enabled", "hash", "size", "settings"});
  if (!st["configModule"].is_null())
    table("Agent upgrade offered", ordered_json::array({st["configModule"]}), {"version", "hash", "size"});
  h += fmt::format("<h2>Samples ({} received, {} refused)</h2>\n", st["samples"]["total"].get<long>(),
                   st["samples"]["refused"].get<long>());
  table("Latest samples", st["samples"]["latest"], {"time", "agent", "sample"});
  table("Check-ins and downloads", st["checkins"], {"time", "agent", "status", "what"});
  h += "</body></html>\n";
  res.set_content(h, "text/html; charset=utf-8");
}

// Waits on events, errors and stop_ together. Only stop_ ends the loop; an error is logged without
// ending it.
void IntakeSim::watchScenario() {
  for (;;) {
    std::optional<fsnotify::Event> event;
    std::optional<Error> error;
    sync::Select sel;
    const int kEvent = sel.Recv(watcher_->Events(), event);
    const int kError = sel.Recv(watcher_->Errors(), error);
    const int kStop = sel.OnSignal(stop_);
    const int got = sel.Wait();
    if (got == kStop) return;
    if (got == kEvent && event) {
      // A file being replaced can be briefly absent; its reappearance is the next event.
      if (event->Op == fsnotify::Remove) continue;
      reload();
    }
    if (got == kError && error) log::Warn().Println("Watching the scenario file failed", *error);
  }
}

// A failed load keeps the previous scenario and records its error for the status page. The pointer
// swap happens under mu_, while the logging and onReload, which hears both outcomes, happen after
// the lock is released.
void IntakeSim::reload() {
  auto loaded = LoadScenario(options_.scenarioFile, options_.root);
  Status result;
  {
    std::lock_guard lock(mu_);
    if (loaded) {
      scenario_ = std::make_shared<const Scenario>(std::move(*loaded));
      scenarioLoadedAt_ = nowText();
      scenarioError_.clear();
    } else {
      scenarioError_ = loaded.error().text();
      result = std::unexpected(loaded.error());
    }
  }
  if (result) {
    log::Info().Println("Loaded the edited scenario", options_.scenarioFile);
  } else {
    log::Error().Println("The edited scenario does not load; keeping the previous one:", result.error());
  }
  options_.onReload(result);
}

}  // namespace corvantis::intakesim
