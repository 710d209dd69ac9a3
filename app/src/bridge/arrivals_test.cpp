#include "bridge/arrivals.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Requests in the order their heads came; each step makes one of them known or checked, and
// the handlers run as far as the order allows.
TEST(Arrivals, EachSessionsRequestsRunInTheOrderTheirHeadsCame) {
  Arrivals arrivals;
  std::vector<std::string> ran;
  auto handler = [&](std::string name) { return [&ran, name] { ran.push_back(name); }; };
  const auto big = take_arrival(arrivals);      // s, its body still coming
  const auto stop = take_arrival(arrivals);     // s
  const auto other = take_arrival(arrivals);    // t
  const auto unknown = take_arrival(arrivals);  // u, its session past the first 4 KiB
  const auto after = take_arrival(arrivals);    // v
  const auto none = take_arrival(arrivals);     // no session at all
  const auto gone = take_arrival(arrivals);     // its client leaves

  // Until the large body's session is known, it may be anyone's.
  arrive(arrivals, stop, "s", handler("stop"));
  arrive(arrivals, other, "t", handler("other"));
  EXPECT_TRUE(ran.empty());
  learn_session(arrivals, big, "s");
  EXPECT_EQ(ran, std::vector<std::string>{"other"});
  arrive(arrivals, after, "v", handler("after"));
  arrive(arrivals, none, "", handler("none"));
  EXPECT_EQ(ran, (std::vector<std::string>{"other", "none"}));
  arrive(arrivals, big, "s", handler("big"));
  EXPECT_EQ(ran, (std::vector<std::string>{"other", "none", "big", "stop"}));
  // The one past 4 KiB holds up "after" until it is known and run; one that leaves, nothing.
  arrive(arrivals, unknown, "u", handler("unknown"));
  EXPECT_EQ(ran, (std::vector<std::string>{"other", "none", "big", "stop", "unknown", "after"}));
  leave(arrivals, gone);
  arrive(arrivals, gone, "s", handler("gone"));  // its place is gone: run at once
  EXPECT_EQ(ran.back(), "gone");
  EXPECT_TRUE(arrivals.waiting.empty());
}

// A request whose session can't be peeked holds up the others only until that is known; once
// checked it still runs after the earlier requests of its own session.
TEST(Arrivals, ARequestWhoseSessionCantBePeekedStopsHoldingOthers) {
  Arrivals arrivals;
  std::vector<std::string> ran;
  auto handler = [&](std::string name) { return [&ran, name] { ran.push_back(name); }; };
  const auto earlier = take_arrival(arrivals);  // u, its body still coming
  const auto late = take_arrival(arrivals);     // u, named past its first 4 KiB
  const auto other = take_arrival(arrivals);    // t
  learn_session(arrivals, earlier, "u");
  arrive(arrivals, other, "t", handler("other"));
  EXPECT_TRUE(ran.empty());
  stop_holding(arrivals, late);
  EXPECT_EQ(ran, std::vector<std::string>{"other"});
  arrive(arrivals, late, "u", handler("late"));
  EXPECT_EQ(ran, std::vector<std::string>{"other"});
  arrive(arrivals, earlier, "u", handler("earlier"));
  EXPECT_EQ(ran, (std::vector<std::string>{"other", "earlier", "late"}));
  EXPECT_TRUE(arrivals.waiting.empty());
}

}  // namespace
