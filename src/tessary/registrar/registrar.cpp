#include "tessary/registrar/registrar.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/log/log.h"
#include "common/platform/clock.h"
#include "common/platform/files.h"
#include "common/platform/paths.h"
#include "common/platform/process.h"
#include "common/status/state.h"
#include "common/sync/select.h"
#include "common/timeout/delay.h"
#include "tessary/registrar/identity.h"

namespace corvantis::tessary::registrar {

namespace {

using Steady = std::chrono::steady_clock;

constexpr char kRegistrationFile[] = "agent-registration.json";
constexpr int kTrackerHistory = 100;
constexpr int kTrackerQuorum = 5;
constexpr float kTrackerTolerance = 3.0f;

}  // namespace

Registrar::Registrar(std::function<conf::Config()> config, const flags::BaseFlags& flags,
                     RegistrarOptions options)
    : Paths{.DataDir = flags.DataDir, .AgentReg = platform::JoinPath(flags.DataDir, kRegistrationFile)},
      timings_(options.timings),
      clock_(std::move(options.clock)),
      timeTrack_(kTrackerHistory, kTrackerQuorum, kTrackerTolerance, options.timings.trackerInitial,
                 options.timings.trackerMax),
      client_(CheckinOptions{
          .config = std::move(config),
          .agentReg = Paths.AgentReg,
          .timeTrack = &timeTrack_,
          .cancel = &shutdownChannel_,
          .notifyListeners = [this](std::shared_ptr<const Registration>) { notifyListeners(); },
          .facts = std::move(options.facts),
          .clock = clock_}),
      book_(std::move(options.stateBook)) {}

Registrar::~Registrar() {
  shutdownChannel_.Raise();
  shutdownGroup_.Wait();
}

void Registrar::Start() {
  log::Trace().Println("Starting registrar");
  safefunc::RetryConfig retry = timings_.taskRetry;
  retry.ShutdownChannel = safefunc::Borrow(shutdownChannel_);
  retry.Clock = clock_;
  safefunc::GoWaitGroupRetry(shutdownGroup_, "checkinTimer", retry, [this] { return checkinTimerLoop(); });
}

void Registrar::Stop() {
  log::Trace().Println("Stopping registrar");
  shutdownChannel_.Raise();
}

void Registrar::Wait() {
  log::Trace().Println("Waiting registrar");
  shutdownGroup_.Wait();
}

void Registrar::RequestCheckin() { (void)manualCheckin_.TrySend(CheckinRequest{}); }

void Registrar::ConfigChanged() { (void)configCheckin_.TrySend(CheckinRequest{}); }

RegistrationListener Registrar::CreateListener() {
  auto listener = std::make_shared<sync::Chan<std::shared_ptr<const Registration>>>(1);
  AddListener(listener);
  return listener;
}

void Registrar::AddListener(RegistrationListener listener) {
  sync::MutexLock lock(listenerMutex_);
  listeners_.insert(listener);
  if (held_) handOver(listener, held_);
}

void Registrar::RemoveListener(const RegistrationListener& listener) {
  // Closed before the lock is taken: a hand-over waiting for room in this queue holds the lock, and
  // the close is what ends that wait.
  listener->Close();
  sync::MutexLock lock(listenerMutex_);
  listeners_.erase(listener);
}

void Registrar::notifyListeners() {
  sync::MutexLock lock(listenerMutex_);
  held_ = client_.PersistentRegistration;
  reportHeldHaveLock();
  for (const auto& listener : listeners_) handOver(listener, held_);
}

void Registrar::handOver(const RegistrationListener& listener,
                         const std::shared_ptr<const Registration>& registration) {
  sync::Select sel;
  sel.Send(*listener, registration);
  sel.OnSignal(shutdownChannel_);
  sel.Wait();
}

void Registrar::publishHeld() {
  sync::MutexLock lock(listenerMutex_);
  held_ = client_.PersistentRegistration;
  reportHeldHaveLock();
}

void Registrar::reportHeldHaveLock() {
  if (!held_) return;
  const bool expired = held_->IsExpired(datetime::Time::FromTimePoint(clock_->Now()));
  book_->RegistrationHeld(held_->Agent, held_->Expiration, held_->CheckinIn, expired);
}

void Registrar::reportCheckin(const Status& outcome, int failuresInRow, std::chrono::nanoseconds untilNext) {
  const auto next =
      clock_->Now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(untilNext);
  book_->CheckinDone(outcome, failuresInRow, datetime::Time::FromTimePoint(next));
}

std::shared_ptr<const Registration> Registrar::PersistentRegistration() const {
  sync::MutexLock lock(listenerMutex_);
  return held_;
}

Status Registrar::CheckConnection() { return checkin(); }

Status Registrar::checkin() {
  Status s = client_.checkin();
  publishHeld();
  return s;
}

bool Registrar::loadRegistration() {
  auto text = platform::ReadWholeFile(Paths.AgentReg);
  if (!text) {
    log::Debug().Println("Failed to load agent registration from file", Paths.AgentReg, text.error());
    return false;
  }
  auto decoded = DecodeRegistration(*text);
  if (!decoded) {
    log::Warn().Println("Saved agent registration couldn't be parsed", decoded.error());
    return false;
  }
  const std::string systemId = client_.SystemId();
  if (decoded->SystemId != systemId) {
    log::Info().Println("Registration for a different system detected. Discarding registration.", systemId,
                        decoded->SystemId);
    return false;
  }
  auto registration = std::make_shared<const Registration>(std::move(*decoded));
  log::Trace().Println("Loaded valid registration from file.", registration->String());
  client_.PersistentRegistration = registration;
  publishHeld();
  return true;
}

Status Registrar::checkinTimerLoop() {
  // The listeners get the registration held after the load, whether it came from the file or, after a
  // fault restart with a file that cannot be read, was kept from the run before. That run may have
  // ended between taking a registration and handing it over, so only a hand-over here makes sure the
  // listeners have what PersistentRegistration reports; an equal registration again is harmless to them.
  (void)loadRegistration();
  if (client_.PersistentRegistration) notifyListeners();

  Steady::time_point checkinAt = clock_->After(timings_.firstCheckin);
  // The far end of the clock stands for "no such moment".
  constexpr Steady::time_point kNever = Steady::time_point::max();
  Steady::time_point expiryAt = kNever;
  // A check-in owed to a configuration edit, held back until configCheckinGap after the last one an
  // edit caused.
  Steady::time_point editCheckinAt = kNever;
  std::optional<Steady::time_point> lastEditCheckin;
  int errors = 0;
  int failuresInRow = 0;  // of every kind, for the state book

  for (;;) {
    std::optional<CheckinRequest> request, edit;
    sync::Select sel;
    sel.Recv(manualCheckin_, request);  // a request and the check-in timer lead to the same step
    const int kEdit = sel.Recv(configCheckin_, edit);
    const int kStop = sel.OnSignal(shutdownChannel_);
    const int got = clock_->Wait(sel, std::min({checkinAt, expiryAt, editCheckinAt}));

    if (got == kStop) return {};
    const Steady::time_point woke = clock_->SteadyNow();
    bool byEdit = false;
    if (got == kEdit) {
      const Steady::time_point due = lastEditCheckin ? *lastEditCheckin + timings_.configCheckinGap : woke;
      if (due > woke) {
        if (editCheckinAt == kNever) editCheckinAt = due;
        continue;
      }
      byEdit = true;
    }
    if (got == sync::Select::kTimedOut && woke >= expiryAt) {
      log::Warn().Println("Registration expired!");
      notifyListeners();
      expiryAt = kNever;
      // Only this loop empties the queue: when it is full a check-in is already due, and waiting for
      // room here would wait on ourselves.
      (void)manualCheckin_.TrySend(CheckinRequest{});
      continue;
    }
    if (got == sync::Select::kTimedOut && woke >= editCheckinAt) byEdit = true;
    if (byEdit) lastEditCheckin = woke;
    // Whatever caused it, this check-in carries the configuration as it is now, edits held back included.
    editCheckinAt = kNever;

    Status s = checkin();
    // The exchange's buffers and the reply's documents are freed by now.
    platform::ReleaseFreeMemory();
    // A stop called the check-in off: the agent is going, and the check-in counts for nothing.
    if (!s && s.error().Is(ErrorKind::kCancelled)) return {};
    failuresInRow = s ? 0 : failuresInRow + 1;
    if (!s && s.error().Is(ErrorKind::kAuthFailed)) {
      expiryAt = kNever;
      checkinAt = clock_->After(timings_.authRetry);
      reportCheckin(s, failuresInRow, timings_.authRetry);
      continue;
    }
    if (!s) {
      const auto sleep = timeout::Delay(timings_.errorBase, errors, timings_.errorSplay, timings_.errorMax);
      ++errors;
      log::Info().Println(errors, "consecutive checkin errors. Sleeping for", sleep);
      checkinAt = clock_->After(sleep);
      reportCheckin(s, failuresInRow, sleep);
      continue;
    }

    errors = 0;
    const auto wallNow = clock_->Now();
    const auto held = client_.PersistentRegistration;
    const auto timeToCheckin =
        std::max(status::CheckinInterval(held->CheckinIn, timings_.checkinInUnit), timings_.minCheckin);
    checkinAt = clock_->After(timeToCheckin);
    reportCheckin(s, failuresInRow, timeToCheckin);
    log::Info().Println(
        "Next checkin in", timeToCheckin, "at",
        platform::LocalTimeText(
            wallNow + std::chrono::duration_cast<std::chrono::system_clock::duration>(timeToCheckin)));
    const datetime::Time wallTime = datetime::Time::FromTimePoint(wallNow);
    if (held->IsExpired(wallTime)) {
      expiryAt = kNever;
    } else {
      // Held at the clock's far end: an expiry centuries away is simply never due.
      expiryAt = clock_->After(held->Expiration.Sub(wallTime));
    }
  }
}

std::unique_ptr<Registrar> NewRegistrar(std::function<conf::Config()> config, const flags::BaseFlags& flags,
                                        RegistrarOptions options) {
  return std::make_unique<Registrar>(std::move(config), flags, std::move(options));
}

std::unique_ptr<Registrar> NewRegistrar(const conf::Config& config, const flags::BaseFlags& flags,
                                        RegistrarOptions options) {
  return NewRegistrar([config] { return config; }, flags, std::move(options));
}

}  // namespace corvantis::tessary::registrar
