/*
 * Checks TimedExchange against a timeout::Tracker: the time limit an exchange gets is the
 * tracker's proposal rounded up to whole milliseconds, never below 1ms. Local RawHttpServer
 * instances give fixed replies, and one server stalls, so each kind of outcome can be produced on
 * demand. The second test runs four exchanges in order on one tracker and checks its Timeout and
 * Size after each.
 */
#include "common/timedhttp/exchange.h"

#include <gtest/gtest.h>

#include "support/raw_http_server.h"

namespace corvantis::timedhttp {
namespace {

using namespace std::chrono_literals;
using testsupport::RawHttpServer;

// A bare GET with no headers or body.
http::Request Get(const std::string& url) { return http::Request{.method = "GET", .url = url}; }

TEST(TimedExchangeTest, LimitIsTheProposalInWholeMilliseconds) {
  struct Case {
    std::chrono::nanoseconds proposal;
    std::chrono::milliseconds limit;
  } cases[] = {
      {0ns, 1ms}, {1ns, 1ms}, {1ms, 1ms}, {1500us, 2ms}, {7ms, 7ms}, {30s, 30s}, {30s + 1ns, 30001ms},
  };
  for (const auto& c : cases) {
    timeout::Tracker tracker(10, 2, 2.0f, c.proposal, 1h);
    EXPECT_EQ(TimedExchange(tracker).Limit(), c.limit) << c.proposal.count() << "ns";
  }
}

// Only a time-out is the tracker's failure: the next proposal doubles. Other failures and replies the
// caller does not accept teach it nothing.
TEST(TimedExchangeTest, TeachesTheTrackerOnlyTimeOutsAndAcceptedReplies) {
  RawHttpServer stall("", /*hold=*/true);  // takes the request and never answers
  RawHttpServer error("HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\n\r\n");
  RawHttpServer ok("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n\r\nok");
  int closedPort;
  {
    // The server is destroyed at the end of this block, so connecting to its port fails without
    // any reply.
    RawHttpServer gone;
    closedPort = gone.Port();
  }
  timeout::Tracker tracker(10, 1, 1.0f, 50ms, 1h);

  {
    TimedExchange refused(tracker);
    auto resp = refused.Do(Get("http://127.0.0.1:" + std::to_string(closedPort) + "/"));
    ASSERT_FALSE(resp);
    // A refused connection is an error but not a time-out, so the proposal below stays at 50ms.
    EXPECT_FALSE(resp.error().Is(ErrorKind::kTimeout)) << resp.error().text();
  }
  EXPECT_EQ(tracker.Timeout(), 50ms);
  {
    TimedExchange status(tracker);
    // A 500 status still comes back as a response rather than an error; with no call to Succeeded,
    // nothing is recorded and Size stays 0.
    auto resp = status.Do(Get(error.Url() + "/error"));
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 500);
  }
  EXPECT_EQ(tracker.Timeout(), 50ms);
  EXPECT_EQ(tracker.Size(), 0);
  {
    TimedExchange stalled(tracker);
    auto resp = stalled.Do(Get(stall.Url() + "/stall"));
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().Is(ErrorKind::kTimeout)) << resp.error().text();
  }
  // The stalled request ran into the 50ms limit, and the proposal doubled to 100ms.
  EXPECT_EQ(tracker.Timeout(), 100ms);
  EXPECT_EQ(tracker.Size(), 0);
  {
    TimedExchange good(tracker);
    EXPECT_EQ(good.Limit(), 100ms);
    auto resp = good.Do(Get(ok.Url() + "/ok"));
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->body, "ok");
    // Only this call records the exchange in the tracker, which raises Size to 1.
    good.Succeeded();
  }
  EXPECT_EQ(tracker.Size(), 1);
}

}  // namespace
}  // namespace corvantis::timedhttp
