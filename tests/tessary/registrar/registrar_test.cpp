#include "tessary/registrar/registrar.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/datetime/datetime.h"
#include "common/platform/clock.h"
#include "common/sync/select.h"
#include "support/chan_wait.h"
#include "support/fake_clock.h"
#include "support/http_server.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace corvantis::tessary::registrar {

// The check-in task's own steps, called directly.
class RegistrarTestPeer {
 public:
  static Status Checkin(Registrar& r) { return r.checkin(); }
  static bool LoadRegistration(Registrar& r) { return r.loadRegistration(); }
};

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::LogCapture;
using testsupport::ReadFile;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using testsupport::TestHttpServer;
using testsupport::WriteFile;

constexpr char kClosedIntake[] = "http://127.0.0.1:1";

// One check-in as the intake will answer it: a reply, or no intake at all (a transport failure).
struct Step {
  int status = 200;
  std::string body = R"({"agent":"a1"})";
  bool closed = false;
};

Step Ok(std::string body) { return Step{.status = 200, .body = std::move(body)}; }
Step Closed() { return Step{.closed = true}; }
Step Refused() { return Step{.status = 403, .body = ""}; }

// "19.28ms", "1m0s", "2.5s", "800µs" back into a duration.
std::chrono::nanoseconds ParseDuration(std::string_view text) {
  double total = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && (isdigit(static_cast<unsigned char>(text[j])) || text[j] == '.')) ++j;
    const double value = std::stod(std::string(text.substr(i, j - i)));
    const std::string_view rest = text.substr(j);
    const struct {
      std::string_view unit;
      double ns;
    } units[] = {{"ms", 1e6}, {"µs", 1e3}, {"us", 1e3}, {"ns", 1}, {"h", 3600e9}, {"m", 60e9}, {"s", 1e9}};
    bool matched = false;
    for (const auto& u : units) {
      if (rest.starts_with(u.unit)) {
        total += value * u.ns;
        i = j + u.unit.size();
        matched = true;
        break;
      }
    }
    if (!matched) {
      ADD_FAILURE() << "not a duration: " << text;
      return {};
    }
  }
  return std::chrono::nanoseconds(std::llround(total));
}

// A registrar with millisecond durations against an intake on 127.0.0.1 that answers each check-in as
// the test's script says. The script advances when a check-in reads the configuration (once per
// check-in), so every check-in gets its own step however fast the registrar goes; the last step
// repeats. Nothing leaves the machine: no EC2 lookup, no Kubernetes facts, a fixed host name.
// The registrar runs on a fake clock: its schedule moves only when a test steps it, so every delay
// below is exact and no test depends on the machine's speed.
class RegistrarTest : public ::testing::Test {
 protected:
  RegistrarTest() {
    flags_.DataDir = dir_.str();
    config_.Account = "acc-1";
    config_.Key = "key-1";
    intake_.Handle("/accounts/.*/agents/checkin", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(mu_);
      res.status = current_.status;
      res.set_header("Vexa-Auth", "tok-1");
      res.set_content(current_.body, "application/json");
    });
    timings_.checkinInUnit = 1ms;
    timings_.minCheckin = 60ms;
    timings_.authRetry = 150ms;
    timings_.errorBase = 20ms;
    timings_.errorMax = 600ms;
    timings_.trackerInitial = 5s;
    timings_.trackerMax = 10s;
    timings_.taskRetry.BaseDelay = 10ms;
    timings_.taskRetry.MaxDelay = 20ms;
  }

  void Script(std::vector<Step> steps) {
    std::lock_guard lock(mu_);
    script_.assign(steps.begin(), steps.end());
  }

  std::unique_ptr<Registrar> Make() {
    return NewRegistrar(
        [this] {
          std::lock_guard lock(mu_);
          if (!script_.empty()) {
            current_ = script_.front();
            if (script_.size() > 1) script_.pop_front();
          }
          calls_.push_back(clock_->SteadyNow());
          auto edit = config_.Tags.find("edit");
          edits_.push_back(edit == config_.Tags.end() ? "" : edit->second);
          callMade_.notify_all();
          conf::Config config = config_;
          config.Intake = !intakeOverride_.empty() ? intakeOverride_
                          : current_.closed        ? kClosedIntake
                                                   : intake_.Url();
          return config;
        },
        flags_,
        RegistrarOptions{.timings = timings_,
                         .facts = {.hostname = hostname_,
                                   .getAwsData = [](const sync::Signal*) { return std::optional<AwsData>(); },
                                   .getK8sData = {},
                                   .systemId = [] { return std::string("sys-1"); }},
                         .stateBook = book_,
                         .clock = clock_});
  }

  // Moves the clock to the end of the check-in task's wait and returns once the task waits again (one
  // pass of its loop: a check-in, an expiry or a held-back edit); returns how far the clock moved.
  std::optional<std::chrono::nanoseconds> Pass() {
    auto wait = clock_->NextWait();
    if (!wait) return std::nullopt;
    clock_->Advance(*wait);
    if (!clock_->AwaitWaiting(1)) return std::nullopt;
    return wait;
  }

  // A date-time `d` after the clock's time of day, as the intake writes it.
  std::string InMs(std::chrono::milliseconds d) {
    return datetime::Format(datetime::Time::FromTimePoint(clock_->Now()).Add(d));
  }
  datetime::Time ClockTime() { return datetime::Time::FromTimePoint(clock_->Now()); }

  // When each check-in began (read its configuration), on the clock.
  std::vector<Clock::time_point> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

  bool WaitForCalls(size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return callMade_.wait_for(lock, limit, [&] { return calls_.size() >= n; });
  }

  std::string FilePath() const { return dir_.File("agent-registration.json"); }

  void WriteRegistration(std::string agent, std::string systemId, std::string expiration) {
    Registration reg;
    reg.Agent = std::move(agent);
    reg.CheckinIn = 300;
    reg.Expiration = *datetime::Parse(expiration);
    reg.Auth = "tok-saved";
    reg.SystemId = std::move(systemId);
    reg.AccountId = "acc-1";
    WriteFile(FilePath(), *EncodeRegistration(reg));
  }

  // The messages of the Info lines counting consecutive errors.
  std::vector<std::string> ErrorCountLines() const {
    std::vector<std::string> out;
    for (const auto& m : logs_.Messages("INFO")) {
      if (m.find("consecutive checkin errors. Sleeping for ") != std::string::npos) out.push_back(m);
    }
    return out;
  }

  ScopedEnv noEc2_{"AWS_EC2_METADATA_DISABLED", "true"};
  ScopedEnv noProxy1_{"HTTP_PROXY", nullptr};
  ScopedEnv noProxy2_{"http_proxy", nullptr};
  TempDir dir_;
  LogCapture logs_;
  const std::shared_ptr<testsupport::FakeClock> clock_ = std::make_shared<testsupport::FakeClock>();
  flags::BaseFlags flags_;
  RegistrarTimings timings_;
  const std::shared_ptr<statebook::StateBook> book_ = std::make_shared<statebook::StateBook>();
  std::function<std::string()> hostname_ = [] { return std::string("host.example"); };
  std::mutex mu_;
  conf::Config config_;                               // guarded by mu_
  std::deque<Step> script_{Ok(R"({"agent":"a1"})")};  // guarded by mu_
  std::string intakeOverride_;                        // guarded by mu_: when set, every check-in goes there
  Step current_;                                      // guarded by mu_
  std::vector<Clock::time_point> calls_;              // guarded by mu_
  std::vector<std::string> edits_;    // guarded by mu_: the "edit" tag each check-in read, beside calls_
  std::condition_variable callMade_;  // notified under mu_ with each new entry of calls_
  TestHttpServer intake_;             // last: stopped before the state its handler uses goes away
};

using Listener = RegistrationListener;

std::shared_ptr<const Registration> Receive(const Listener& l, std::chrono::milliseconds limit = 10s) {
  std::optional<std::shared_ptr<const Registration>> got;
  sync::Select sel;
  sel.Recv(*l, got);
  sel.Timeout(limit);
  if (sel.Wait() == sync::Select::kTimedOut) return nullptr;
  return got.value_or(nullptr);
}

// Reads a listener on its own task, as the application's listener does, until the queue is closed.
class Collector {
 public:
  Collector(Registrar& registrar, Listener listener)
      : registrar_(registrar), listener_(std::move(listener)), reader_([this] {
          while (auto item = listener_->Recv()) {
            std::lock_guard lock(mu_);
            items_.push_back(*item);
          }
        }) {}
  ~Collector() { Done(); }

  // Removes the listener and returns everything it received.
  std::vector<std::shared_ptr<const Registration>> Done() {
    if (reader_.joinable()) {
      registrar_.RemoveListener(listener_);
      reader_.join();
    }
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  Registrar& registrar_;
  Listener listener_;
  std::mutex mu_;
  std::vector<std::shared_ptr<const Registration>> items_;  // guarded by mu_
  std::thread reader_;
};

TEST_F(RegistrarTest, FirstStartChecksInAtOnceAndNotifiesOnlyTheNewRegistration) {
  auto registrar = Make();
  EXPECT_EQ(registrar->Paths.AgentReg, FilePath());
  auto listener = registrar->CreateListener();
  const auto start = clock_->SteadyNow();
  registrar->Start();
  // The first check-in waits 1 ms after the start, and no more.
  ASSERT_EQ(clock_->NextWait(), 1ms);
  EXPECT_TRUE(Calls().empty());
  clock_->Advance(1ms);
  auto first = Receive(listener);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->Agent, "a1");
  ASSERT_EQ(Calls().size(), 1u);
  EXPECT_EQ(Calls()[0] - start, 1ms);
  registrar->Stop();
  registrar->Wait();

  EXPECT_TRUE(logs_.Contains("DEBUG", "Failed to load agent registration from file " + FilePath()));
  EXPECT_TRUE(logs_.Has("TRACE", "Starting registrar"));
  EXPECT_TRUE(logs_.Has("TRACE", "Stopping registrar"));
  EXPECT_TRUE(logs_.Has("TRACE", "Waiting registrar"));
  EXPECT_NE(ReadFile(FilePath()).find(R"("agent":"a1")"), std::string::npos);
  EXPECT_EQ(registrar->PersistentRegistration(), first);
}

TEST_F(RegistrarTest, SavedRegistrationReachesListenersBeforeTheFirstCheckin) {
  WriteRegistration("saved", "sys-1", "2099-01-01T00:00:00Z");
  auto registrar = Make();
  auto listener = registrar->CreateListener();
  registrar->Start();
  auto loaded = Receive(listener);
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->Agent, "saved");
  EXPECT_TRUE(Calls().empty()) << "the loaded registration came first";
  ASSERT_EQ(Pass(), 1ms);
  auto next = Receive(listener);
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->Agent, "a1");
  registrar->Stop();
  registrar->Wait();

  auto reqs = intake_.Requests();
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_NE(reqs[0].body.find(R"("agent":"saved")"), std::string::npos) << reqs[0].body;
  EXPECT_EQ(reqs[0].Header("Vexa-Auth"), "tok-saved");
  EXPECT_TRUE(logs_.Contains("TRACE", "Loaded valid registration from file. {\"agent\":\"saved\""));
  EXPECT_TRUE(logs_.Contains("TRACE", R"("*auth*":"********")"));
  for (const auto& m : logs_.Messages()) EXPECT_EQ(m.find("tok-saved"), std::string::npos) << m;
}

TEST_F(RegistrarTest, UnusableFilesAreIgnoredAndReplaced) {
  const struct {
    const char* name;
    std::function<void()> write;
    const char* level;
    std::string line;  // exact, or a prefix for the Warn line
  } cases[] = {
      {"another system", [this] { WriteRegistration("other", "sys-other", "2099-01-01T00:00:00Z"); }, "INFO",
       "Registration for a different system detected. Discarding registration. sys-1 sys-other"},
      {"corrupt", [this] { WriteFile(FilePath(), R"({"agent":"x","checkinIn":"soon"})"); }, "WARNING",
       "Saved agent registration couldn't be parsed "},
  };
  for (const auto& c : cases) {
    logs_.Clear();
    c.write();
    auto registrar = Make();
    EXPECT_FALSE(RegistrarTestPeer::LoadRegistration(*registrar)) << c.name;
    EXPECT_EQ(registrar->PersistentRegistration(), nullptr) << c.name;
    EXPECT_TRUE(logs_.Contains(c.level, c.line)) << c.name;

    auto listener = registrar->CreateListener();
    const size_t before = intake_.Requests().size();
    registrar->Start();
    ASSERT_EQ(Pass(), 1ms) << c.name;
    auto first = Receive(listener);
    registrar->Stop();
    registrar->Wait();
    ASSERT_NE(first, nullptr) << c.name;
    EXPECT_EQ(first->Agent, "a1") << c.name;
    auto reqs = intake_.Requests();
    ASSERT_GT(reqs.size(), before) << c.name;
    EXPECT_NE(reqs[before].body.find(R"("agent":null)"), std::string::npos) << c.name;
    EXPECT_FALSE(reqs[before].Has("Vexa-Auth")) << c.name;
    EXPECT_NE(ReadFile(FilePath()).find(R"("agent":"a1")"), std::string::npos) << c.name;
    EXPECT_NE(ReadFile(FilePath()).find(R"("*system*":"sys-1")"), std::string::npos) << c.name;
  }
}

TEST_F(RegistrarTest, NextCheckinFollowsCheckinInWithAMinimum) {
  const struct {
    int64_t checkinIn;  // milliseconds here
    std::chrono::milliseconds delay;
    const char* text;
  } cases[] = {{30, 60ms, "60ms"}, {0, 60ms, "60ms"}, {-5, 60ms, "60ms"}, {250, 250ms, "250ms"}};
  for (const auto& c : cases) {
    logs_.Clear();
    {
      std::lock_guard lock(mu_);
      calls_.clear();
    }
    // Without "expiration" the registration is expired from the start: no expiry is watched.
    Script({Ok(fmt::format(R"({{"agent":"a1","checkinIn":{}}})", c.checkinIn))});
    auto registrar = Make();
    registrar->Start();
    ASSERT_EQ(Pass(), 1ms) << c.checkinIn;
    for (int i = 0; i < 2; ++i) {
      // Not a moment earlier: a nanosecond before the delay the task still waits.
      ASSERT_EQ(clock_->NextWait(), c.delay) << c.checkinIn;
      clock_->Advance(c.delay - 1ns);
      ASSERT_EQ(Pass(), 1ns) << c.checkinIn;
    }
    registrar->Stop();
    registrar->Wait();
    auto calls = Calls();
    ASSERT_EQ(calls.size(), 3u) << c.checkinIn;
    for (size_t i = 1; i < 3; ++i) EXPECT_EQ(calls[i] - calls[i - 1], c.delay) << c.checkinIn;
    EXPECT_TRUE(logs_.Contains("INFO", std::string("Next checkin in ") + c.text + " at ")) << c.checkinIn;
    EXPECT_EQ(logs_.Count("WARNING", "Registration expired!"), 0) << c.checkinIn;
  }
}

// An expiry centuries away is further than the monotonic clock can count: the timer must stay unset
// rather than wrap around and fire at once.
TEST_F(RegistrarTest, FarFutureExpiryIsNeverDue) {
  for (const char* expiration :
       {"2400-01-01T00:00:00Z", "3000-01-01T00:00:00Z", "9999-12-31T23:59:59.999999999Z"}) {
    logs_.Clear();
    {
      std::lock_guard lock(mu_);
      calls_.clear();
    }
    Script({Ok(fmt::format(R"({{"agent":"a1","checkinIn":0,"expiration":"{}"}})", expiration))});
    auto registrar = Make();
    registrar->Start();
    ASSERT_EQ(Pass(), 1ms) << expiration;
    // The next wait is the check-in's, not an expiry wrapped around into the past.
    ASSERT_EQ(Pass(), 60ms) << expiration;
    ASSERT_EQ(Pass(), 60ms) << expiration;
    registrar->Stop();
    registrar->Wait();
    EXPECT_EQ(Calls().size(), 3u) << expiration;
    EXPECT_EQ(logs_.Count("WARNING", "Registration expired!"), 0) << expiration;
    EXPECT_NE(ReadFile(FilePath()).find(fmt::format(R"("expiration":"{}")", expiration)), std::string::npos)
        << ReadFile(FilePath());
  }
}

TEST_F(RegistrarTest, NextCheckinLineShowsTheLocalTimeOfTheCheckin) {
  timings_.checkinInUnit = 1s;
  Script({Ok(R"({"agent":"a1","checkinIn":3600})")});
  auto registrar = Make();
  registrar->Start();
  ASSERT_EQ(Pass(), 1ms);
  registrar->Stop();
  registrar->Wait();
  const std::string want = "Next checkin in 1h0m0s at " + platform::LocalTimeText(clock_->Now() + 1h);
  bool found = false;
  for (const auto& m : logs_.Messages("INFO")) {
    if (!m.starts_with("Next checkin in 1h0m0s at ")) continue;
    found = true;
    EXPECT_EQ(m, want);
    EXPECT_TRUE(std::regex_match(
        m.substr(26), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{1,9})? [+-]\d{4} [A-Za-z0-9+-]+)")))
        << m;
  }
  EXPECT_TRUE(found);
}

TEST_F(RegistrarTest, FailuresBackOffAndASuccessResetsTheCount) {
  Script({Closed(), Closed(), Closed(), Ok(R"({"agent":"a1","checkinIn":0})"), Closed()});
  auto registrar = Make();
  registrar->Start();
  ASSERT_EQ(Pass(), 1ms);
  // The waits after the three failures, the success and the next failure.
  std::vector<std::chrono::nanoseconds> waits;
  for (int i = 0; i < 4; ++i) {
    auto wait = Pass();
    ASSERT_TRUE(wait) << i;
    waits.push_back(*wait);
  }
  waits.push_back(clock_->NextWait().value_or(0s));
  registrar->Stop();
  registrar->Wait();
  ASSERT_EQ(Calls().size(), 5u);
  EXPECT_EQ(waits[3], 60ms);  // after the success: the minimum delay

  auto lines = ErrorCountLines();
  ASSERT_EQ(lines.size(), 4u);
  const size_t waitAfter[] = {0, 1, 2, 4};  // the wait that follows each logged failure
  const struct {
    const char* count;
    std::chrono::milliseconds low, high;
  } expected[] = {{"1", 18ms, 22ms}, {"2", 36ms, 44ms}, {"3", 72ms, 88ms}, {"1", 18ms, 22ms}};
  for (size_t i = 0; i < 4; ++i) {
    const std::string prefix = std::string(expected[i].count) + " consecutive checkin errors. Sleeping for ";
    ASSERT_TRUE(lines[i].starts_with(prefix)) << lines[i];
    const auto sleep = ParseDuration(lines[i].substr(prefix.size()));
    EXPECT_GE(sleep, expected[i].low) << lines[i];
    EXPECT_LT(sleep, expected[i].high) << lines[i];
    EXPECT_EQ(waits[waitAfter[i]], sleep) << "the task waits as long as it says: " << lines[i];
  }
  EXPECT_TRUE(logs_.Contains("ERROR", "Could not complete checkin request "));
}

TEST_F(RegistrarTest, RefusedCredentialsRetryLaterKeepTheCountAndStopWatchingExpiry) {
  timings_.errorBase = 200ms;
  Script({Ok(fmt::format(R"({{"agent":"a1","checkinIn":0,"expiration":"{}"}})", InMs(700ms))), Closed(),
          Refused(), Closed()});
  auto registrar = Make();
  Collector collector(*registrar, registrar->CreateListener());
  registrar->Start();
  ASSERT_EQ(Pass(), 1ms);    // the first check-in: expiry in 700 ms
  ASSERT_EQ(Pass(), 60ms);   // the second fails
  ASSERT_TRUE(Pass());       // the third is refused
  ASSERT_EQ(Pass(), 150ms);  // the fourth fails
  // The refusal ended the watch on the expiry, which would now come first (in less than 300 ms): the
  // task waits only for its back-off, and past the expiry nothing expires.
  const auto backOff = Pass();
  ASSERT_TRUE(backOff);
  EXPECT_GE(*backOff, 360ms);
  EXPECT_LT(*backOff, 440ms);
  EXPECT_GT(Calls().back() - Calls().front(), 700ms);
  registrar->Stop();
  registrar->Wait();

  auto calls = Calls();
  EXPECT_EQ(calls[3] - calls[2], 150ms);
  auto lines = ErrorCountLines();
  ASSERT_GE(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("1 consecutive checkin errors. ")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("2 consecutive checkin errors. ")) << lines[1];
  EXPECT_EQ(logs_.Count("WARNING", "Registration expired!"), 0);

  // The listener saw the registration, then the same one made expired by the refusal.
  auto items = collector.Done();
  ASSERT_EQ(items.size(), 2u);
  const auto& first = items[0];
  const auto& second = items[1];
  EXPECT_FALSE(first->IsExpired(*datetime::Parse("2000-01-01T00:00:00Z")));
  EXPECT_TRUE(second->IsExpired(ClockTime()));
  EXPECT_EQ(second->Expiration, datetime::Time::FromTimePoint(clock_->Now() - (calls.back() - calls[2])))
      << "expired at the refusal";
  EXPECT_EQ(second->CheckinIn, 3600);
  EXPECT_EQ(second->Agent, "a1");
}

TEST_F(RegistrarTest, EveryCheckinOfTheScheduleIsReportedToTheStateBook) {
  Script({Ok(R"({"agent":"a1","checkinIn":0,"expiration":"2099-01-02T03:04:05Z"})"), Closed(), Refused(),
          Closed()});
  auto registrar = Make();
  const datetime::Time start = ClockTime();
  registrar->Start();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(Pass()) << i;  // four check-ins, each reported
  const auto next = clock_->NextWait();
  ASSERT_TRUE(next);
  registrar->Stop();
  registrar->Wait();  // the fourth check-in has been reported before the task ends

  const status::CheckinState r = book_->Snapshot().Registration;
  EXPECT_EQ(r.Agent, "a1");
  EXPECT_EQ(r.CheckinIn, 3600) << "the refusal made the held registration expire";
  EXPECT_EQ(r.ConsecutiveErrors, 3) << "failures of every kind, counted since the success";
  EXPECT_GE(r.LastSuccessAt, start);
  EXPECT_GT(r.LastCheckinAt, r.LastSuccessAt);
  EXPECT_NE(r.LastOutcome, "ok");
  EXPECT_FALSE(r.LastOutcome.empty());
  // The next check-in is when the task's wait ends, on the registrar's clock (the book stamps the
  // check-ins themselves with its own).
  EXPECT_EQ(r.NextCheckinAt, ClockTime().Add(*next));
  // Of the registration, nothing but its agent, expiry and interval.
  EXPECT_EQ(status::EncodeAgentState(book_->Snapshot()).find("tok"), std::string::npos);
}

TEST_F(RegistrarTest, ExpiryWhileFailingNotifiesAndChecksInAtOnce) {
  timings_.errorBase = 3s;  // the back-off alone would wait about 3 s
  Script({Ok(fmt::format(R"({{"agent":"a1","checkinIn":0,"expiration":"{}"}})", InMs(300ms))), Closed(),
          Ok(R"({"agent":"a2","checkinIn":100000})")});
  auto registrar = Make();
  Collector collector(*registrar, registrar->CreateListener());
  registrar->Start();
  ASSERT_EQ(Pass(), 1ms);   // the first check-in: expiry 300 ms after the start
  ASSERT_EQ(Pass(), 60ms);  // the second fails: a back-off of about 3 s
  EXPECT_EQ(logs_.Count("WARNING", "Registration expired!"), 0);
  // The expiry comes first; the check-in follows it at once, long before the back-off would end.
  ASSERT_EQ(Pass(), 300ms - 1ms - 60ms);
  EXPECT_EQ(logs_.Count("WARNING", "Registration expired!"), 1);
  auto calls = Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2] - calls[1], 239ms);
  EXPECT_EQ(clock_->NextWait(), 100s);  // the third succeeded
  registrar->Stop();
  registrar->Wait();

  auto items = collector.Done();
  ASSERT_EQ(items.size(), 3u);
  const auto& first = items[0];
  const auto& expired = items[1];
  const auto& next = items[2];
  EXPECT_EQ(expired, first);  // the held registration itself, handed over when its expiry came
  EXPECT_EQ(expired->Expiration, ClockTime());
  EXPECT_EQ(next->Agent, "a2");
  EXPECT_EQ(logs_.Count("WARNING", "Registration expired!"), 1);
}

TEST_F(RegistrarTest, StopEndsALongWaitAtOnce) {
  timings_.checkinInUnit = 1s;
  Script({Ok(R"({"agent":"a1","checkinIn":3600,"expiration":"2099-01-01T00:00:00Z"})")});
  auto registrar = Make();
  registrar->Start();
  ASSERT_EQ(Pass(), 1ms);
  ASSERT_EQ(clock_->NextWait(), 1h);
  // The clock never comes near the hour: the task can end only by the stop.
  registrar->Stop();
  auto waited = std::async(std::launch::async, [&] { registrar->Wait(); });
  EXPECT_EQ(waited.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(Calls().size(), 1u);
}

// A stop calls off a check-in that waits for an intake that never answers: the task ends at once, the
// check-in counts as no failure and logs none, and the registration file stays as it was.
TEST_F(RegistrarTest, StopCallsOffACheckinInFlight) {
  timings_.trackerInitial = 60s;
  timings_.trackerMax = 60s;
  testsupport::RawHttpServer silent("", /*hold=*/true);
  {
    std::lock_guard lock(mu_);
    intakeOverride_ = silent.Url();
  }
  WriteRegistration("a0", "sys-1", "2099-01-01T00:00:00Z");
  const std::string saved = ReadFile(FilePath());
  auto registrar = Make();
  registrar->Start();
  ASSERT_EQ(clock_->NextWait(), 1ms);
  clock_->Advance(1ms);
  ASSERT_TRUE(silent.WaitForAnswers(1, 10s));  // the check-in's request has arrived
  // Well before the exchange's own limit of 60 s.
  const auto stop = Clock::now();
  registrar->Stop();
  registrar->Wait();
  EXPECT_LT(Clock::now() - stop, 10s);
  EXPECT_EQ(ReadFile(FilePath()), saved);
  EXPECT_TRUE(logs_.Messages("ERROR").empty());
  EXPECT_TRUE(ErrorCountLines().empty());
  EXPECT_EQ(book_->Snapshot().Registration.ConsecutiveErrors, 0);
  ASSERT_NE(registrar->PersistentRegistration(), nullptr);
  EXPECT_EQ(registrar->PersistentRegistration()->Agent, "a0");
  EXPECT_EQ(Calls().size(), 1u);
}

TEST_F(RegistrarTest, ManualRequestsCheckInAtOnceAndCoalesce) {
  Script({Ok(R"({"agent":"a1","checkinIn":100000})")});
  auto registrar = Make();
  // However many are asked for meanwhile, one request is pending; asking never waits.
  for (int i = 0; i < 50; ++i) registrar->RequestCheckin();
  EXPECT_FALSE(registrar->ManualCheckin().TrySend(CheckinRequest{}));
  registrar->Start();
  // The pending request is served before the first check-in's 1 ms are up, and it replaces that one.
  ASSERT_TRUE(WaitForCalls(1));
  ASSERT_TRUE(testsupport::WaitBlocked(registrar->ManualCheckin(), 1));
  EXPECT_EQ(Calls().size(), 1u);
  EXPECT_EQ(clock_->NextWait(), 100s);
  const auto asked = clock_->SteadyNow();
  registrar->RequestCheckin();
  ASSERT_TRUE(WaitForCalls(2));
  EXPECT_EQ(Calls().back(), asked) << "at once: the clock did not move";
  registrar->Stop();
  registrar->Wait();
}

TEST_F(RegistrarTest, ConfigurationEditsCheckInSpacedApartAndTheLastEditIsAlwaysCheckedIn) {
  timings_.configCheckinGap = 200ms;
  Script({Ok(R"({"agent":"a1","checkinIn":100000})")});
  auto registrar = Make();
  registrar->Start();
  ASSERT_EQ(Pass(), 1ms);
  ASSERT_TRUE(testsupport::WaitBlocked(registrar->ConfigCheckin(), 1));
  // 200 edits 5 ms apart, each followed by its request, as the application makes them; the task has
  // taken each request, and waits again, before the clock moves on.
  const auto first = clock_->SteadyNow();
  for (int i = 0; i < 200; ++i) {
    {
      std::lock_guard lock(mu_);
      config_.Tags["edit"] = fmt::format("e{}", i);
    }
    registrar->ConfigChanged();
    ASSERT_TRUE(testsupport::WaitBlocked(registrar->ConfigCheckin(), 1)) << i;
    if (i < 199) clock_->Advance(5ms);
  }
  const auto last = clock_->SteadyNow();
  // The last edit reaches the intake: a check-in reads it, at the latest one gap after the last request.
  auto lastRead = [&] {
    std::lock_guard lock(mu_);
    return edits_.back();
  };
  for (int pass = 0; pass < 3 && lastRead() != "e199"; ++pass) ASSERT_TRUE(Pass());
  std::vector<Clock::time_point> calls;
  std::vector<std::string> edits;
  {
    std::lock_guard lock(mu_);
    ASSERT_EQ(edits_.back(), "e199");
    calls = calls_;
    edits = edits_;
  }
  calls.erase(calls.begin());  // the first check-in, before any edit
  edits.erase(edits.begin());
  EXPECT_EQ(std::count(edits.begin(), edits.end(), "e199"), 1);
  // One check-in at the first edit, then at most one per gap while the edits go on, and the last one.
  const auto span = last - first;
  EXPECT_LE(calls.size(), size_t(span / 200ms) + 2) << "over " << span / 1ms << " ms";
  EXPECT_GE(calls.size(), 2u);
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i] - calls[i - 1], 200ms) << i;
  EXPECT_LE(calls.back() - last, 200ms);
  registrar->Stop();
  registrar->Wait();
}

TEST_F(RegistrarTest, ListenersGetTheHeldRegistrationOnlyOnceThereIsOne) {
  auto registrar = Make();
  auto early = registrar->CreateListener();
  EXPECT_FALSE(early->TryRecv().has_value());

  ASSERT_TRUE(RegistrarTestPeer::Checkin(*registrar));
  auto held = registrar->PersistentRegistration();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(early->TryRecv().value_or(nullptr), held);

  auto late = registrar->CreateListener();
  EXPECT_EQ(late->TryRecv().value_or(nullptr), held);

  registrar->RemoveListener(late);
  EXPECT_FALSE(late->Recv().has_value());  // closed
  ASSERT_TRUE(registrar->CheckConnection());
  EXPECT_EQ(early->TryRecv().value_or(nullptr), registrar->PersistentRegistration());
}

TEST_F(RegistrarTest, RemovingAListenerThatStoppedReadingReleasesTheCheckinTask) {
  Script({Ok(R"({"agent":"a1","checkinIn":0})")});
  auto registrar = Make();
  auto stuck = registrar->CreateListener();  // never read
  registrar->Start();
  ASSERT_EQ(Pass(), 1ms);
  ASSERT_EQ(clock_->NextWait(), 60ms);
  clock_->Advance(60ms);
  ASSERT_TRUE(WaitForCalls(2));
  // The second hand-over waits for room in the stuck queue; the task waits for nothing else meanwhile.
  ASSERT_TRUE(testsupport::WaitBlocked(*stuck, 1));
  EXPECT_EQ(clock_->Waiting(), 0u);
  EXPECT_EQ(Calls().size(), 2u);

  auto removed = std::async(std::launch::async, [&] { registrar->RemoveListener(stuck); });
  ASSERT_EQ(removed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(Pass(), 60ms);
  EXPECT_EQ(Calls().size(), 3u);
  registrar->Stop();
  registrar->Wait();
}

TEST_F(RegistrarTest, StopReleasesAHandOverThatWaitsForRoom) {
  Script({Ok(R"({"agent":"a1","checkinIn":0})")});
  auto registrar = Make();
  auto stuck = registrar->CreateListener();
  registrar->Start();
  ASSERT_EQ(Pass(), 1ms);
  ASSERT_EQ(clock_->NextWait(), 60ms);
  clock_->Advance(60ms);
  ASSERT_TRUE(WaitForCalls(2));
  ASSERT_TRUE(testsupport::WaitBlocked(*stuck, 1));
  registrar->Stop();
  auto waited = std::async(std::launch::async, [&] { registrar->Wait(); });
  EXPECT_EQ(waited.wait_for(5s), std::future_status::ready);
}

// The restarted task loads the file again and hands the registration it then holds to the listeners
// before it checks in: the one read from the file when that can be read, else the one kept from before
// the fault.
TEST_F(RegistrarTest, FaultRestartsTheTaskWhichLoadsAndNotifiesAgain) {
  struct Case {
    std::string what;
    bool fileUnreadable;  // replaced by a directory when the fault happens
  } cases[] = {{"readable file", false}, {"unreadable file", true}};
  for (const auto& c : cases) {
    std::filesystem::remove_all(FilePath());
    logs_.Clear();
    std::atomic<int> lookups{0};
    hostname_ = [&]() -> std::string {
      if (lookups++ == 1) {
        if (c.fileUnreadable) {
          std::filesystem::remove(FilePath());
          std::filesystem::create_directory(FilePath());
        }
        throw std::runtime_error("lookup fault");
      }
      return "host.example";
    };
    Script({Ok(R"({"agent":"a1","checkinIn":0,"expiration":"2099-01-01T00:00:00Z"})")});
    auto registrar = Make();
    auto listener = registrar->CreateListener();
    registrar->Start();
    ASSERT_EQ(Pass(), 1ms) << c.what;
    auto first = Receive(listener);  // first check-in
    ASSERT_NE(first, nullptr) << c.what;
    // The second check-in faults; the task is restarted after its back-off (10 ms spread by half), on
    // the registrar's clock, and hands over the held registration, then checks in.
    ASSERT_EQ(Pass(), 60ms) << c.what;
    const auto restart = Pass();
    ASSERT_TRUE(restart) << c.what;
    EXPECT_GE(*restart, 7500us) << c.what;
    EXPECT_LT(*restart, 12500us) << c.what;
    auto reloaded = Receive(listener);
    ASSERT_NE(reloaded, nullptr) << c.what;
    EXPECT_EQ(*reloaded, *first) << c.what;
    if (c.fileUnreadable) {
      EXPECT_EQ(reloaded, first) << c.what << ": the registration kept from before the fault";
      EXPECT_TRUE(logs_.Contains("DEBUG", "Failed to load agent registration from file " + FilePath()));
    } else {
      EXPECT_NE(reloaded, first) << c.what << ": the registration read from the file";
      EXPECT_TRUE(logs_.Contains("TRACE", "Loaded valid registration from file."));
    }
    ASSERT_EQ(Pass(), 1ms) << c.what;
    auto next = Receive(listener);
    ASSERT_NE(next, nullptr) << c.what;
    EXPECT_NE(next, reloaded) << c.what << ": a check-in follows";
    registrar->Stop();
    registrar->Wait();
    EXPECT_TRUE(logs_.Contains("ERROR", "lookup fault")) << c.what;
  }
}

}  // namespace
}  // namespace corvantis::tessary::registrar
