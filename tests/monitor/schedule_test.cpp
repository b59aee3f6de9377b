// The monitor's schedule, on a clock the test sets, and the durations its
// options take.
#include <chrono>
#include <optional>

#include <gtest/gtest.h>

#include "clock.h"
#include "schedule.h"

namespace {

using namespace std::chrono_literals;
using velkor::common::parse_duration;
using velkor::monitor::clock_type;
using velkor::monitor::milliseconds;
using velkor::monitor::schedule;

TEST(Schedule, Durations) {
  struct {
    const char *text;
    std::optional<milliseconds> expected;
  } cases[] = {
      {"90s", 90s}, {"15m", 15min}, {"1h", 1h}, {"2d", 48h}, {"30m", 30min},
      {"", std::nullopt}, {"s", std::nullopt}, {"0s", std::nullopt}, {"10", std::nullopt},
      {"1.5h", std::nullopt}, {"-5m", std::nullopt}, {"5 m", std::nullopt},
      {"10w", std::nullopt}, {"99999999999999999999s", std::nullopt},
      {"2h30m", 150min}, {"1d12h", 36h}, {"1h0m5s", 3605s}, {"30m2h", std::nullopt},
      {"2h2h", std::nullopt}, {"2h30", std::nullopt}, {"h30m", std::nullopt}, {"0h0m", std::nullopt},
  };
  for (const auto &c : cases) EXPECT_EQ(parse_duration(c.text), c.expected) << c.text;
}

// Times as offsets from a fixed start, in seconds.
clock_type::time_point at(double s) {
  static const clock_type::time_point start = clock_type::now();
  return start + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(s));
}
double seconds_of(clock_type::time_point t) {
  return std::chrono::duration<double>(t - at(0)).count();
}

TEST(Schedule, FirstAtOnceThenEverySlotWithItsOffset) {
  double draw = 0.5;
  schedule s(at(0), 60s, 6s, [&] { return draw; });
  EXPECT_EQ(s.first(), at(0));
  // runs that take 5 s: every slot comes at its time, 3 s into its splay
  EXPECT_DOUBLE_EQ(seconds_of(s.next_after(at(5))), 63.0);
  EXPECT_EQ(s.skipped(), 0);
  draw = 0.0;
  EXPECT_DOUBLE_EQ(seconds_of(s.next_after(at(68))), 120.0);
  draw = 0.999;
  EXPECT_NEAR(seconds_of(s.next_after(at(125))), 185.994, 0.001);
}

TEST(Schedule, AnOverrunSkipsTheSlotsItMissed) {
  schedule s(at(0), 60s, 0s, [] { return 0.0; });
  // the first run took 150 s: the slots at 60 and 120 s are gone, no burst
  EXPECT_DOUBLE_EQ(seconds_of(s.next_after(at(150))), 180.0);
  EXPECT_EQ(s.skipped(), 2);
  // a machine asleep for a day starts again at the next slot
  EXPECT_DOUBLE_EQ(seconds_of(s.next_after(at(86400 + 30))), 86400.0 + 60);
  EXPECT_EQ(s.skipped(), 86400 / 60 - 3);
}

TEST(Schedule, AnOffsetStillAheadKeepsItsSlot) {
  // the slot at 60 s is drawn to 65 s; a run ending at 62 s has not missed it
  schedule s(at(0), 60s, 10s, [] { return 0.5; });
  EXPECT_DOUBLE_EQ(seconds_of(s.next_after(at(62))), 65.0);
  EXPECT_EQ(s.skipped(), 0);
}

TEST(Schedule, TheSplayNeverReachesTheNextSlot) {
  schedule s(at(0), 10s, 60s, [] { return 0.999; });
  double t = seconds_of(s.next_after(at(1)));
  EXPECT_GE(t, 10.0);
  EXPECT_LT(t, 20.0);
}

}  // namespace
