// The bufferbloat grade a card shows: the latency a loaded link adds to
// its idle round trip, on the published scale, at each step's edges.
#include <optional>

#include <gtest/gtest.h>

#include "grade.h"

namespace {

using velkor::common::loaded_latency;

loaded_latency phases(std::optional<double> idle, std::optional<double> download,
                      std::optional<double> upload) {
  loaded_latency l;
  l.idle.median_ms = idle;
  l.download.median_ms = download;
  l.upload.median_ms = upload;
  return l;
}

TEST(Grade, TheLatencyALoadedLinkAddsOnThePublishedScale) {
  struct {
    loaded_latency run;
    const char *letter;  // nullptr: no grade
    double added_ms;
  } cases[] = {
      {phases(0.2, 1.5, 1.3), "A+", 1.2},
      {phases(10, 14.9, 15), "A+", 4.95},
      {phases(10, 15, 15), "A", 5},  // each step's bound is the next's
      {phases(30, 59.9, 60), "A", 29.95},
      {phases(30, 60, 60), "B", 30},
      {phases(12, 70, 105), "C", 75.5},
      {phases(31, 551.95, 80), "D", 284.975},  // half a second of queueing in the download
      {phases(1, 400, 400), "D", 399},
      {phases(1, 401, 401), "F", 400},
      {phases(20, 18, 19), "A+", 0},               // below idle adds nothing
      {phases(20, 500, std::nullopt), "F", 480},  // one loaded phase is enough
      {phases(std::nullopt, 500, 500), nullptr, 0},
      {phases(20, std::nullopt, std::nullopt), nullptr, 0},
  };
  for (const auto &c : cases) {
    const auto g = velkor::monitor::grade_of(c.run);
    ASSERT_EQ(g.has_value(), c.letter != nullptr) << c.added_ms;
    if (!g) continue;
    EXPECT_STREQ(g->letter, c.letter) << c.added_ms;
    EXPECT_NEAR(g->added_ms, c.added_ms, 1e-9) << c.letter;
  }
}

}  // namespace
