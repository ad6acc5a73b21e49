/*
 * Takes one time limit from a Tracker when built, stamps the send time in Do, and feeds a time-out
 * or a success back to that tracker.
 */
#include "common/timedhttp/exchange.h"

#include <algorithm>
#include <utility>

namespace corvantis::timedhttp {

// The proposal is rounded up with a 1 ms floor: 1.2 ms becomes 2 ms, a proposal of 0 becomes 1 ms.
TimedExchange::TimedExchange(timeout::Tracker& tracker)
    : tracker_(tracker),
      limit_(std::max(std::chrono::ceil<std::chrono::milliseconds>(tracker.Timeout()),
                      std::chrono::milliseconds(1))) {}

std::expected<http::Response, Error> TimedExchange::Do(http::Request request) {
  request.timeout = limit_;
  started_ = std::chrono::steady_clock::now();
  auto response = http::Do(request);
  if (!response && response.error().Is(ErrorKind::kTimeout)) tracker_.Failure();
  return response;
}

void TimedExchange::Succeeded() { tracker_.Success(std::chrono::steady_clock::now() - started_); }

}  // namespace corvantis::timedhttp
