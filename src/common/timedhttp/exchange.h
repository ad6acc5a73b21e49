// TimedExchange: one HTTP exchange whose time limit a Tracker proposes, and whose outcome teaches the
// tracker: a time-out counts as its failure, a good reply read whole as a success with the time it took.
//
//   timedhttp::TimedExchange exchange(tracker);
//   auto resp = exchange.Do(std::move(request));    // request.timeout is exchange.Limit()
//   if (!resp) ...                                 // a time-out has been counted already
//   if (reply not good) ...                        // nothing is counted
//   exchange.Succeeded();                          // from just before sending until now
//
// Only time-outs are failures to the tracker: a refused connection or an error status says nothing about
// how long a good reply takes. A TimedExchange belongs to the task that makes the exchange; the tracker
// is shared and must outlive it.
#pragma once

#include <chrono>
#include <expected>

#include "common/errors/error.h"
#include "common/http/http.h"
#include "common/timeout/tracker.h"

namespace corvantis::timedhttp {

class TimedExchange {
 public:
  // Takes the tracker's proposal now.
  explicit TimedExchange(timeout::Tracker& tracker);

  // The whole exchange's time limit: the proposal rounded up to whole milliseconds, at least 1 ms.
  std::chrono::milliseconds Limit() const { return limit_; }

  // Sends `request` with Limit() as its time limit. When the limit struck (ErrorKind::kTimeout) the
  // tracker has counted a failure. Call once.
  std::expected<http::Response, Error> Do(http::Request request);

  // After Do: the reply was the one wanted and is read whole; the tracker learns how long it took.
  void Succeeded();

 private:
  timeout::Tracker& tracker_;
  const std::chrono::milliseconds limit_;
  std::chrono::steady_clock::time_point started_{};
};

}  // namespace corvantis::timedhttp
