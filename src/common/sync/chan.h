// Chan<T>: a bounded queue between tasks, with close, and a case of Select.
//
// Capacity N >= 0 is fixed at construction. With N > 0 a Send completes as soon as the item is in the
// queue (waiting while it holds N items). With N = 0 the channel is a hand-off: a Send completes only
// when a receiver has taken the item, so the sender knows it has been received.
//
// Items are received in the order they were sent (per sender); an item is received exactly once, never
// lost while the channel is open, and everything a sender did before its Send is visible to the task
// that receives the item.
//
// Close() ends the channel: a blocked or later Send fails (returns false, the item is dropped), receivers
// still get every item already queued, then Recv returns an empty optional forever. Closing wakes every
// blocked sender and receiver. Close is idempotent and may be called by any task, though normally the
// single producer closes.
//
// All operations are safe from any task. A Chan is neither copyable nor movable: share it by reference,
// or through a std::shared_ptr where a task not counted in a wait group may still touch it.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

#include "common/sync/mutex.h"
#include "common/sync/waiter.h"

namespace corvantis::sync {

class Select;

template <typename T>
class Chan {
 public:
  explicit Chan(size_t capacity = 0) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  // Sends `value`, blocking until it is queued (capacity > 0) or taken by a receiver (capacity 0).
  // False when the channel is or becomes closed before that; the value is then dropped.
  bool Send(T value) {
    std::shared_ptr<detail::Waiter> w;
    {
      MutexLock lock(mu_);
      if (closed_) return false;
      if (trySendHaveLock(value)) return true;
      w = std::make_shared<detail::Waiter>();
      sendq_.push_back({w, 0, &value});
    }
    bool closed = false;
    w->Await(std::nullopt, closed);  // the completer removed our entry
    return !closed;
  }

  // Receives the next item, blocking until there is one. Empty once the channel is closed and drained.
  std::optional<T> Recv() {
    std::optional<T> out;
    std::shared_ptr<detail::Waiter> w;
    {
      MutexLock lock(mu_);
      if (tryRecvHaveLock(out) || closed_) return out;
      w = std::make_shared<detail::Waiter>();
      recvq_.push_back({w, 0, &out});
    }
    bool closed = false;
    w->Await(std::nullopt, closed);
    return out;
  }

  // Sends without blocking: true when the value was queued or taken by a waiting receiver (with capacity
  // 0 only a receiver already blocked in Recv or Select takes it). The value is moved from only then.
  bool TrySend(T&& value) {
    MutexLock lock(mu_);
    return !closed_ && trySendHaveLock(value);
  }
  bool TrySend(const T& value) {
    T copy(value);
    return TrySend(std::move(copy));
  }

  // Receives without blocking: an item that is queued or offered by a blocked sender, else empty.
  std::optional<T> TryRecv() {
    std::optional<T> out;
    MutexLock lock(mu_);
    tryRecvHaveLock(out);
    return out;
  }

  // Closes the channel (see above). Idempotent.
  void Close() {
    MutexLock lock(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& r : recvq_) r.w->Complete(r.index, true, [] {});
    for (auto& s : sendq_) s.w->Complete(s.index, true, [] {});
    recvq_.clear();
    sendq_.clear();
  }

  bool Closed() const {
    MutexLock lock(mu_);
    return closed_;
  }
  // Items queued now (always 0 for a hand-off channel).
  size_t Len() const {
    MutexLock lock(mu_);
    return buf_.size();
  }
  size_t Cap() const { return cap_; }
  // How many Sends, Recvs and Select cases are blocked on this channel now (for diagnostics and tests).
  size_t Blocked() const {
    MutexLock lock(mu_);
    return recvq_.size() + sendq_.size();
  }

 private:
  friend class Select;

  struct RecvEntry {
    std::shared_ptr<detail::Waiter> w;
    int index;
    std::optional<T>* slot;  // the receiver's result; written only by whoever completes w
  };
  struct SendEntry {
    std::shared_ptr<detail::Waiter> w;
    int index;
    T* item;  // the sender's item; moved from only by whoever completes w
  };

  // Hands `v` to a blocked receiver or queues it; moves from `v` only when it returns true.
  // The channel must be open.
  bool trySendHaveLock(T& v) REQUIRES(mu_) {
    while (!recvq_.empty()) {
      RecvEntry r = std::move(recvq_.front());
      recvq_.pop_front();
      if (r.w->Complete(r.index, false, [&] { r.slot->emplace(std::move(v)); })) return true;
    }
    if (buf_.size() < cap_) {
      buf_.push_back(std::move(v));
      return true;
    }
    return false;
  }

  // Takes the next item into `out`: the head of the queue (whose freed place goes to a blocked sender),
  // or straight from a blocked sender of a hand-off.
  bool tryRecvHaveLock(std::optional<T>& out) REQUIRES(mu_) {
    if (!buf_.empty()) {
      out.emplace(std::move(buf_.front()));
      buf_.pop_front();
      while (!sendq_.empty()) {
        SendEntry s = std::move(sendq_.front());
        sendq_.pop_front();
        // The item is taken while the sender's wait completes (the sender may end right after); it
        // joins the queue under this channel's lock, which is still held.
        std::optional<T> taken;
        if (s.w->Complete(s.index, false, [&] { taken.emplace(std::move(*s.item)); })) {
          buf_.push_back(std::move(*taken));
          break;
        }
      }
      return true;
    }
    while (!sendq_.empty()) {
      SendEntry s = std::move(sendq_.front());
      sendq_.pop_front();
      if (s.w->Complete(s.index, false, [&] { out.emplace(std::move(*s.item)); })) return true;
    }
    return false;
  }

  template <typename Entry>
  static void dropWaiter(std::deque<Entry>& q, const detail::Waiter* w) {
    std::erase_if(q, [w](const Entry& e) { return e.w.get() == w; });
  }

  const size_t cap_;
  mutable Mutex mu_;
  std::deque<T> buf_ GUARDED_BY(mu_);  // never more than cap_ items
  bool closed_ GUARDED_BY(mu_) = false;
  std::deque<RecvEntry> recvq_ GUARDED_BY(mu_);  // non-empty only while buf_ is empty
  std::deque<SendEntry> sendq_ GUARDED_BY(mu_);  // non-empty only while buf_ is full
};

}  // namespace corvantis::sync
