// The quiet path's rule: round trips settle once the last three sit at the
// least seen; a draining queue's falling round trips never look settled.
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "run/quiet.h"

namespace {

using velkor::run::settled;

TEST(QuietPath, SettledWhenTheLastThreeSitAtTheLeast) {
  struct {
    std::vector<double> trips;
    bool settled;
  } cases[] = {
      {{}, false},
      {{0.1, 0.1}, false},                  // too few to tell
      {{0.1, 0.2, 0.1}, true},              // loopback: within 2 ms of the least
      {{30.9, 30.6, 31.2}, true},           // a 30 ms path
      {{820, 30.5, 30.7, 30.6}, true},      // a queue that drained at once
      {{820, 610, 400, 190}, false},        // one still draining: each lower than the last
      {{400, 190, 31, 30.4}, false},        // drained, but only two at the floor yet
      {{400, 190, 31, 30.4, 30.9}, true},
      {{30.5, 30.6, 30.4, 45.0}, false},    // the last one is slow
      {{800, 800, 800}, true},              // a standing queue cannot be told from a long path
      {{100, 123, 124, 125}, true},         // a quarter of a long path's round trip
      {{100, 126, 124, 125}, false},
  };
  for (const auto &c : cases) {
    std::string shown;
    for (double t : c.trips) shown += std::to_string(t) + " ";
    EXPECT_EQ(settled(c.trips), c.settled) << shown;
  }
}

TEST(QuietPath, WaitsUntilSettledAndNoLongerThanItsBound) {
  std::atomic<bool> stop{false};
  const std::function<bool()> stopped = [&] { return stop.load(); };
  // a queue that drains over four round trips, then holds
  std::vector<double> path = {800, 500, 200, 0.3, 0.2, 0.3, 0.2};
  std::size_t asked = 0;
  auto draining = [&](int) -> std::optional<double> { return path[std::min(asked++, path.size() - 1)]; };
  velkor::run::quiet_outcome q = velkor::run::wait_for_quiet(draining, stopped);
  EXPECT_TRUE(q.settled);
  EXPECT_EQ(asked, 6u);
  EXPECT_EQ(q.least_ms(), 0.2);

  // never settles: gives up at the bound and says what it saw
  int n = 0;
  auto unsettled = [&](int) -> std::optional<double> { return n++ % 2 ? 50.0 : 5.0; };
  q = velkor::run::wait_for_quiet(unsettled, stopped, std::chrono::milliseconds(300));
  EXPECT_FALSE(q.settled);
  EXPECT_GE(q.waited_s, 0.3);
  EXPECT_LT(q.waited_s, 2.0);
  EXPECT_TRUE(q.worth_telling());
  EXPECT_EQ(velkor::run::unsettled_text("http://a", q).rfind("the path to http://a did not "
                                                              "settle within 0 s (the last round "
                                                              "trips ", 0), 0u)
      << velkor::run::unsettled_text("http://a", q);

  // answered once, then not: the peer is at fault, and nothing is told of the path
  int answers = 1;
  auto gone = [&](int) -> std::optional<double> {
    return answers-- > 0 ? std::optional<double>(31.2) : std::nullopt;
  };
  q = velkor::run::wait_for_quiet(gone, stopped);
  EXPECT_FALSE(q.settled);
  EXPECT_FALSE(q.worth_telling());

  // nothing answers: not waited for, the test finds out why
  auto silent = [](int) -> std::optional<double> { return std::nullopt; };
  q = velkor::run::wait_for_quiet(silent, stopped);
  EXPECT_TRUE(q.settled);
  EXPECT_LT(q.waited_s, 1.0);

  // a stop ends it at once
  stop = true;
  q = velkor::run::wait_for_quiet(unsettled, stopped);
  EXPECT_FALSE(q.settled);
  EXPECT_LT(q.waited_s, 1.0);
}

// A queue the process's own last test left, held full by nothing but its
// own depth, looks settled to its round trips alone: the quiet step waits
// until it should have drained and the round trips are back at the idle
// round trip that test's connection had, and says it waited.
TEST(QuietPath, WaitsForTheQueueTheLastTestLeft) {
  const std::function<bool()> never = [] { return false; };
  using clock = std::chrono::steady_clock;
  // full for the first twenty asks (about half a second), then drained
  std::size_t asked = 0;
  auto full_then_gone = [&](int) -> std::optional<double> { return asked++ < 20 ? 212.0 : 0.3; };
  velkor::run::own_queue own;
  own.drained_by = clock::now() + std::chrono::milliseconds(200);
  own.idle_rtt_ms = 0.25;
  velkor::run::quiet_outcome q =
      velkor::run::wait_for_quiet(full_then_gone, never, velkor::run::kQuietBound, own);
  EXPECT_TRUE(q.settled);
  EXPECT_GE(asked, 23u) << "three round trips at the idle one after the queue went";
  EXPECT_GT(q.waited_for_own_s, 0.2);
  EXPECT_EQ(velkor::run::drained_text("H", q).rfind("waited ", 0), 0u);

  // without word of it, the same standing queue is taken for the path
  asked = 0;
  q = velkor::run::wait_for_quiet(full_then_gone, never);
  EXPECT_TRUE(q.settled);
  EXPECT_EQ(asked, 3u);
  EXPECT_EQ(q.waited_for_own_s, 0);
}

TEST(QuietPath, TheTextShowsTheSpreadNotTheLeastTwice) {
  struct {
    std::vector<double> trips;
    double waited;
    const char *text;
  } cases[] = {
      {{900, 812, 640, 390}, 5.0,
       "the path to H did not settle within 5 s (the last round trips 812, 640 and 390 ms, the "
       "least 390 ms); measured anyway"},
      {{31.2}, 5.0,
       "the path to H did not settle within 5 s (only 1 round trip came back: 31.2 ms); measured "
       "anyway"},
      {{208, 31.4}, 4.6,
       "the path to H did not settle within 5 s (only 2 round trips came back: 208 and 31.4 ms); "
       "measured anyway"},
  };
  for (const auto &c : cases) {
    velkor::run::quiet_outcome q;
    q.trips_ms = c.trips;
    q.waited_s = c.waited;
    EXPECT_EQ(velkor::run::unsettled_text("H", q), c.text);
  }
}

}  // namespace
