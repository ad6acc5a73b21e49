// Select: wait for whichever comes first among channel receives, channel sends, signals and one
// deadline — the "wait for whichever comes first" of every loop in both programs.
//
//   std::optional<Item> item;
//   sync::Select sel;
//   const int kItem = sel.Recv(queue, item);
//   const int kStop = sel.OnSignal(*shutdown);
//   sel.Timeout(pause);
//   switch (int got = sel.Wait()) { ... }   // kItem, kStop or Select::kTimedOut
//
// Contract:
// - Wait returns the index of exactly one completed case (indices count up from 0 in the order the
//   cases were added), or kTimedOut when the deadline came first. Only that case has taken effect: a
//   receive case that was not chosen has received nothing, a send case that was not chosen has not sent
//   (its value is destroyed with the Select, never delivered).
// - When several cases are ready at once, any one of them may be taken; successive Selects of one task
//   start their search at different cases, so a case that is always ready cannot starve the others.
// - A ready case wins over a deadline that has already passed.
// - A receive case on a closed, drained channel is ready and leaves its optional empty. A send case on
//   a closed channel is ready and reports failure through `delivered`. A raised signal is ready.
// - A Select is used by one task, for one Wait; the channels and signals it names must outlive that
//   Wait. A Select with no case and no deadline waits forever.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "common/sync/chan.h"
#include "common/sync/signal.h"
#include "common/sync/waiter.h"

namespace corvantis::sync {

class Select {
 public:
  static constexpr int kTimedOut = detail::Waiter::kTimedOut;

  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  // A case that receives from `ch` into `out` (reset now; empty after Wait if the channel was closed
  // and drained, or if another case was chosen).
  template <typename T>
  int Recv(Chan<T>& ch, std::optional<T>& out) {
    out.reset();
    return add(std::make_unique<RecvCase<T>>(ch, out));
  }

  // A case that sends `value` on `ch`. When it is chosen, `*delivered` (if given) tells whether the
  // value was delivered (false: the channel was closed).
  template <typename T>
  int Send(Chan<T>& ch, T value, bool* delivered = nullptr) {
    return add(std::make_unique<SendCase<T>>(ch, std::move(value), delivered));
  }

  // A case that is ready once `s` is raised.
  int OnSignal(const Signal& s);

  // The one deadline: Wait returns kTimedOut when it comes before any case is ready. A later call
  // replaces an earlier one.
  void Deadline(std::chrono::steady_clock::time_point deadline) { deadline_ = deadline; }
  void Timeout(std::chrono::nanoseconds d) { deadline_ = std::chrono::steady_clock::now() + d; }

  // Blocks until one case completes or the deadline comes (see the contract above). Call once.
  int Wait();

 private:
  template <typename T>
  class RecvCase final : public detail::Case {
   public:
    RecvCase(Chan<T>& ch, std::optional<T>& out) : ch_(ch), out_(out) {}
    Mutex& Mu() override RETURN_CAPABILITY(ch_.mu_) { return ch_.mu_; }
    std::optional<bool> TryHaveLock() override REQUIRES(ch_.mu_) {
      if (ch_.tryRecvHaveLock(out_)) return false;
      if (ch_.closed_) return true;
      return std::nullopt;
    }
    void EnqueueHaveLock(const std::shared_ptr<detail::Waiter>& w, int index) override REQUIRES(ch_.mu_) {
      ch_.recvq_.push_back({w, index, &out_});
    }
    void DequeueHaveLock(const detail::Waiter* w) override REQUIRES(ch_.mu_) {
      Chan<T>::dropWaiter(ch_.recvq_, w);
    }

   private:
    Chan<T>& ch_;
    std::optional<T>& out_;
  };

  template <typename T>
  class SendCase final : public detail::Case {
   public:
    SendCase(Chan<T>& ch, T value, bool* delivered)
        : ch_(ch), value_(std::move(value)), delivered_(delivered) {}
    Mutex& Mu() override RETURN_CAPABILITY(ch_.mu_) { return ch_.mu_; }
    std::optional<bool> TryHaveLock() override REQUIRES(ch_.mu_) {
      if (ch_.closed_) return true;
      if (ch_.trySendHaveLock(value_)) return false;
      return std::nullopt;
    }
    void EnqueueHaveLock(const std::shared_ptr<detail::Waiter>& w, int index) override REQUIRES(ch_.mu_) {
      ch_.sendq_.push_back({w, index, &value_});
    }
    void DequeueHaveLock(const detail::Waiter* w) override REQUIRES(ch_.mu_) {
      Chan<T>::dropWaiter(ch_.sendq_, w);
    }
    void Finish(bool byClose) override {
      if (delivered_) *delivered_ = !byClose;
    }

   private:
    Chan<T>& ch_;
    T value_;
    bool* delivered_;
  };

  int add(std::unique_ptr<detail::Case> c) {
    cases_.push_back(std::move(c));
    return static_cast<int>(cases_.size()) - 1;
  }

  std::vector<std::unique_ptr<detail::Case>> cases_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

}  // namespace corvantis::sync
