#include "common/fsnotify/fsnotify.h"

#include <fmt/format.h>

#include <algorithm>

#include "common/log/log.h"
#include "common/safefunc/safefunc.h"
#include "common/sync/mutex.h"
#include "common/sync/select.h"
#include "common/timeout/delay.h"

namespace corvantis::fsnotify {

std::string Op::String() const {
  std::string out;
  if (bits & Create.bits) out += "|CREATE";
  if (bits & Write.bits) out += "|WRITE";
  if (bits & Remove.bits) out += "|REMOVE";
  if (bits & Chmod.bits) out += "|CHMOD";
  return out.empty() ? out : out.substr(1);
}

namespace {

// Length of the valid UTF-8 sequence starting at s[i], 0 if there is none.
size_t Utf8Len(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 0;
  }
  return n;
}

// A double-quoted, escaped form of `s`: printable text as it is, control bytes and invalid UTF-8 escaped.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = Utf8Len(s, i);
      if (n > 0) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
      out += fmt::format("\\x{:02x}", c);
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  return out + "\"";
}

}  // namespace

std::string Event::String() const { return Quote(File) + ": " + Op.String(); }

Watcher::Watcher(WatcherOptions options) : options_(options) {}

Watcher::~Watcher() { (void)Close(); }  // Close cannot fail; it returns a Status as closers do

std::unique_ptr<Watcher> NewWatcher(std::chrono::nanoseconds maxPollDelay) {
  WatcherOptions o;
  o.maxPollDelay = maxPollDelay;
  return std::make_unique<Watcher>(o);
}

namespace {

// The polling loop of one path. Its task is counted in the watcher's wait group, so the queues it
// delivers to outlive it.
class SingleWatch {
 public:
  // Takes the baseline look at `file`.
  SingleWatch(std::string file, sync::Chan<Event>& events, sync::Chan<Error>& errors,
              std::shared_ptr<sync::Signal> closed, WatcherOptions options)
      : file_(std::move(file)),
        events_(events),
        errors_(errors),
        closed_(std::move(closed)),
        options_(options),
        previous_(Look()) {}

  // Polls until the watch is closed. After a panic the restarted run goes on from the last look taken.
  Status Run() {
    int backoffCount = 0;
    bool dirLogged = false;
    for (;;) {
      auto pause = timeout::Delay(options_.firstPause, backoffCount, 0, options_.maxPollDelay);
      if (options_.clock->WaitFor(*closed_, pause)) return {};

      bool changed = false;
      std::optional<platform::PollStatus> current;
      auto st = platform::StatForPoll(file_);
      if (!st) {
        if (previous_) {
          changed = true;
          if (st.error().Is(ErrorKind::kNotFound)) {
            sendEvent(Event{file_, Remove});
          } else {
            sendErr(st.error());
          }
        }
      } else if (st->isDir) {
        if (!dirLogged) {
          log::Error().Println("Got directory, expected file", file_);
          sendErr(Error(kErrDirWhereFile));
        }
        dirLogged = true;
        current = *st;
      } else {
        current = *st;
        if (!previous_) {
          changed = true;
          sendEvent(Event{file_, Create});
        } else if (previous_->mode != current->mode) {
          changed = true;
          sendEvent(Event{file_, Chmod});
        } else if (previous_->mtimeNs != current->mtimeNs || previous_->size != current->size ||
                   previous_->identity != current->identity) {
          changed = true;
          sendEvent(Event{file_, Write});
        }
        dirLogged = false;
      }
      previous_ = std::move(current);
      // Saturate: beyond this the pause is at its cap anyway.
      backoffCount = changed ? 0 : std::min(backoffCount + 1, 62);
    }
  }

 private:
  std::optional<platform::PollStatus> Look() const {
    auto st = platform::StatForPoll(file_);
    if (!st) return std::nullopt;
    return *st;
  }

  template <typename T>
  void deliver(sync::Chan<T>& ch, T item) {
    sync::Select sel;
    sel.Send(ch, std::move(item));
    sel.OnSignal(*closed_);
    sel.Wait();
  }
  void sendEvent(Event e) { deliver(events_, std::move(e)); }
  void sendErr(Error e) { deliver(errors_, std::move(e)); }

  const std::string file_;
  sync::Chan<Event>& events_;
  sync::Chan<Error>& errors_;
  const std::shared_ptr<sync::Signal> closed_;
  const WatcherOptions options_;
  std::optional<platform::PollStatus> previous_;  // the last look taken
};

}  // namespace

Status Watcher::Add(const std::string& name) {
  sync::MutexLock lock(mutex_);
  if (closed_) return Fail(kErrPollerClosed);
  if (watches_.contains(name)) return Fail("Watch exists for file " + name);
  log::Trace().Println("Creating file watch", name);
  auto closed = std::make_shared<sync::Signal>();
  watches_[name] = closed;
  // The baseline is taken here, before Add returns, so that the caller's next look at the file (a first
  // load) and the poller's start from the same state.
  auto watch = std::make_shared<SingleWatch>(name, events_, errors_, closed, options_);
  safefunc::RetryConfig retry = safefunc::DefaultRetryConfig();
  retry.ShutdownChannel = closed;  // a closed watch is not restarted after a panic
  retry.Clock = options_.clock;
  safefunc::GoWaitGroupRetry(tasks_, "fsnotify-" + name, retry, [watch] { return watch->Run(); });
  return {};
}

Status Watcher::removeHaveLock(const std::string& name) {
  auto it = watches_.find(name);
  if (it == watches_.end()) return Fail(kErrNoSuchWatch);
  log::Trace().Println("Removing file watch", name);
  it->second->Raise();
  watches_.erase(it);
  return {};
}

Status Watcher::Remove(const std::string& name) {
  sync::MutexLock lock(mutex_);
  if (closed_) return Fail(kErrPollerClosed);
  return removeHaveLock(name);
}

Status Watcher::Close() {
  {
    sync::MutexLock lock(mutex_);
    if (!closed_) {
      log::Trace().Println("Closing file watcher");
      // Each name is taken from the map itself, so the removal cannot miss.
      while (!watches_.empty()) (void)removeHaveLock(watches_.begin()->first);
      closed_ = true;
    }
  }
  // Outside the lock: no task waits for it, and Add cannot start another task once closed_ is set.
  tasks_.Wait();
  return {};
}

}  // namespace corvantis::fsnotify
