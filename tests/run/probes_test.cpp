// The rule that decides which phase a probe's stage is a sample of, over a
// run's recorded phase changes.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <vector>

#include "run/probes.h"

namespace velkor::run {
namespace {

using std::chrono::milliseconds;

TEST(PhaseTimeline, AStageCountsInThePhaseItWasSentAndEndedIn) {
  const auto t0 = std::chrono::steady_clock::now();
  phase_timeline run;
  run.note(load::idle, t0);
  run.note(load::idle, t0 + milliseconds(400));  // no change: no new entry
  run.note(load::download, t0 + milliseconds(1000));
  run.note(load::upload, t0 + milliseconds(4000));
  run.note(load::none, t0 + milliseconds(7000));  // the run is over

  struct stage_case {
    load tag;
    int sent_ms;
    double ended_ms;  // after the probe was sent
    bool counts;
  };
  const stage_case cases[] = {
      {load::idle, 500, 300, true},
      {load::idle, 900, 200, false},         // ended in the download
      {load::download, 3500, 400, true},
      {load::download, 3500, 600, false},    // the download's last connect, as the upload starts
      {load::download, 1500, 2400.5, true},  // a full queue's round trip, still inside
      {load::upload, 6800, 150, true},       // cut off by the run's end, its connect finished
      {load::upload, 6900, 200, false},      // finished after the run
      {load::download, 4500, 10, false},     // tagged with a phase it was not sent in
      {load::none, 7100, 10, false},
  };
  for (const stage_case &c : cases) {
    EXPECT_EQ(run.counts(c.tag, t0 + milliseconds(c.sent_ms), c.ended_ms), c.counts)
        << kLoadNames[static_cast<int>(c.tag == load::none ? load::idle : c.tag)] << " sent at "
        << c.sent_ms << " ms, ended " << c.ended_ms << " ms later";
  }
  EXPECT_EQ(run.at(t0 - milliseconds(1)), load::none);
  EXPECT_EQ(run.at(t0 + milliseconds(999)), load::idle);
}

// The draft's weighting: half the foreign stages' mean of trimmed means,
// half the load connections' own round trip.
TEST(Responsiveness, WeighsForeignStagesAgainstTheLoadConnectionsOwn) {
  const std::vector<double> none;
  std::vector<double> slow_tail(20, 1.0);
  slow_tail.back() = 1000;  // the slowest 5 % left out
  struct {
    std::vector<double> connect, tls, request, self;
    std::optional<double> rpm;
  } cases[] = {
      {none, none, none, none, std::nullopt},
      {{10}, none, {30}, none, 3000},             // no self samples: the foreign mean alone
      {{10}, none, {30}, {100}, 1000},            // (20 + 100) / 2
      {{10}, {20}, {30}, {100}, 1000},            // https: (10 + 20 + 30) / 3 = 20
      {{10}, {20}, {30}, {20, 20, 20}, 3000},     // a managed queue: the load flows see little
      {slow_tail, none, none, none, 60000},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(responsiveness(c.connect, c.tls, c.request, c.self), c.rpm);
  }
}

TEST(Responsiveness, LossIsWhatTcpSentAgain) {
  latency_figures f;
  EXPECT_FALSE(f.loss_ratio()) << "not counted: unknown";
  f.segments = 0;
  f.retransmitted = 0;
  EXPECT_FALSE(f.loss_ratio()) << "nothing sent: nothing to tell";
  f.segments = 400;
  f.retransmitted = 6;
  EXPECT_EQ(f.loss_ratio(), 0.015);
}

TEST(Probes, FiguresOfAPhase) {
  using velkor::run::figures_of;
  using velkor::run::rpm_of;
  struct {
    std::vector<double> samples;
    std::optional<double> median, p90, rpm;
  } cases[] = {
      {{}, std::nullopt, std::nullopt, std::nullopt},
      {{10}, 10, 10, 6000},
      {{30, 10, 20}, 20, 30, 3000},  // unsorted; the p90 of three is the third
      {{1, 2, 3, 4}, 2.5, 4, 60000.0 / 2.5},
      // twenty: the slowest one (5 %) is left out of the RPM's mean
      {{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1000}, 1, 1, 60000},
  };
  for (const auto &c : cases) {
    auto f = figures_of(c.samples, 7, 2);
    EXPECT_EQ(f.median_ms, c.median);
    EXPECT_EQ(f.p90_ms, c.p90);
    EXPECT_EQ(f.samples, static_cast<int>(c.samples.size()));
    EXPECT_EQ(f.probes, 7);
    EXPECT_EQ(f.lost, 2);
    EXPECT_EQ(rpm_of(c.samples), c.rpm);
  }
}

}  // namespace
}  // namespace velkor::run
