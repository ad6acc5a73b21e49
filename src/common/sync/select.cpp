#include "common/sync/select.h"

#include <algorithm>
#include <functional>

namespace corvantis::sync {

class Signal::SignalCase final : public detail::Case {
 public:
  explicit SignalCase(const Signal& s) : s_(s) {}
  Mutex& Mu() override RETURN_CAPABILITY(s_.mu_) { return s_.mu_; }
  std::optional<bool> TryHaveLock() override REQUIRES(s_.mu_) {
    if (s_.raised_) return false;
    return std::nullopt;
  }
  void EnqueueHaveLock(const std::shared_ptr<detail::Waiter>& w, int index) override REQUIRES(s_.mu_) {
    s_.waiters_.emplace_back(w, index);
  }
  void DequeueHaveLock(const detail::Waiter* w) override REQUIRES(s_.mu_) {
    std::erase_if(s_.waiters_, [w](const auto& e) { return e.first.get() == w; });
  }

 private:
  const Signal& s_;
};

int Select::OnSignal(const Signal& s) { return add(std::make_unique<Signal::SignalCase>(s)); }

namespace {

// Holds the mutexes of every case at once, each distinct one locked once, in address order, so that no
// two Selects over overlapping channels can deadlock. A set of locks known only at run time is beyond
// the analysis; the cases' overrides state what each needs.
class LockAll {
 public:
  explicit LockAll(const std::vector<std::unique_ptr<detail::Case>>& cases) NO_THREAD_SAFETY_ANALYSIS {
    for (const auto& c : cases) mus_.push_back(&c->Mu());
    std::sort(mus_.begin(), mus_.end(), std::less<Mutex*>());
    mus_.erase(std::unique(mus_.begin(), mus_.end()), mus_.end());
    for (auto* m : mus_) m->lock();
  }
  ~LockAll() NO_THREAD_SAFETY_ANALYSIS {
    for (auto it = mus_.rbegin(); it != mus_.rend(); ++it) (*it)->unlock();
  }
  LockAll(const LockAll&) = delete;
  LockAll& operator=(const LockAll&) = delete;

 private:
  std::vector<Mutex*> mus_;
};

// Where this task's next Select starts its search, so that no always-ready case starves the others.
size_t NextStart(size_t n) {
  thread_local size_t counter = 0;
  return counter++ % n;
}

}  // namespace

int Select::Wait() {
  const size_t n = cases_.size();
  int chosen = kTimedOut;
  bool byClose = false;
  std::shared_ptr<detail::Waiter> w;
  {
    LockAll locked(cases_);
    const size_t start = n > 0 ? NextStart(n) : 0;
    for (size_t k = 0; k < n; ++k) {
      const size_t i = (start + k) % n;
      if (auto closed = cases_[i]->TryHaveLock()) {
        chosen = static_cast<int>(i);
        byClose = *closed;
        break;
      }
    }
    if (chosen == kTimedOut && !(deadline_ && std::chrono::steady_clock::now() >= *deadline_)) {
      w = std::make_shared<detail::Waiter>();
      for (size_t i = 0; i < n; ++i) cases_[i]->EnqueueHaveLock(w, static_cast<int>(i));
    }
  }
  if (w) {
    chosen = w->Await(deadline_, byClose);
    LockAll locked(cases_);
    for (auto& c : cases_) c->DequeueHaveLock(w.get());
  }
  if (chosen != kTimedOut) cases_[static_cast<size_t>(chosen)]->Finish(byClose);
  return chosen;
}

}  // namespace corvantis::sync
