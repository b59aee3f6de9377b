// The table of a run's figures against everything that derives from it:
// each figure stored and read back, through the database and through
// history's JSON; each rule that watches one; each gauge /metrics shows;
// the summaries, which name them.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "figures.h"
#include "runner.h"
#include "format.h"
#include "json.h"
#include "metrics.h"
#include "alerts/rules.h"
#include "scratch_dir.h"
#include "store/store.h"
#include "web.h"

namespace {

using velkor::monitor::result_row;
using velkor::monitor::run_figure;
using velkor::monitor::run_figures;

// A successful run in which every stored figure has a value of its own.
result_row with_every_figure() {
  result_row r;
  r.started_ms = 1'700'000'000'000;
  r.target = "192.0.2.1:5201";
  r.kind = "lan";
  r.duration_ms = 3000;
  double v = 10;
  for (const run_figure &f : run_figures()) {
    if (f.set) f.set(r, v += 1.5);
  }
  // the figures read from the library's result
  r.snapshot = "{\"bytes\":{\"total\":{\"sent\":123456,\"received\":9876543}}}";
  return r;
}

using Figures = ScratchDirTest;

TEST_F(Figures, EachStoredFigureComesBackFromTheDatabaseAndFromHistorysJson) {
  const result_row run = with_every_figure();
  auto writer = velkor::monitor::store::open_for_writing(db_path());
  ASSERT_TRUE(writer.insert(run)) << writer.error();
  const std::vector<result_row> stored = writer.results({});
  ASSERT_EQ(stored.size(), 1u);
  const auto as_json = velkor::monitor::rows_from_json(velkor::monitor::history_json(stored));
  ASSERT_TRUE(as_json && as_json->size() == 1);
  // the day's summary: one run, so each median is the run's own figure
  const auto summaries = writer.summaries(run.started_ms + 1);
  ASSERT_EQ(summaries.size(), 1u);
  for (const run_figure &f : run_figures()) {
    if (!f.set) continue;
    EXPECT_EQ(f.of(stored[0]), f.of(run)) << f.name << ": the database";
    if (f.member) {
      EXPECT_EQ(f.of((*as_json)[0]), f.of(run)) << f.name << ": history's JSON";
    }
    EXPECT_EQ(f.of(summaries[0].day_median), f.of(run)) << f.name << ": the day's median";
  }
}

// A member of a JSON object by its dotted path: "loaded.idle.median_ms".
const velkor::common::json_value *member_at(const velkor::common::json_value &v, const std::string &path) {
  const velkor::common::json_value *at = &v;
  for (std::size_t from = 0; at && from <= path.size();) {
    const std::size_t dot = std::min(path.find('.', from), path.size());
    at = at->find(path.substr(from, dot - from));
    from = dot + 1;
  }
  return at;
}

// The dashboard reads each figure of a row where the table says it is, the
// derived ones (loss, latency under load) included.
TEST_F(Figures, EachFigureIsInHistorysRowWhereItsMemberSays) {
  result_row run = with_every_figure();
  for (velkor::common::load l : velkor::common::kLoads) {
    run.loaded->of(l).segments = 400;
    run.loaded->of(l).retransmitted = 3;
  }
  const auto row = velkor::common::parse_json(velkor::monitor::history_json({run}));
  ASSERT_TRUE(row && row->items.size() == 1);
  for (const run_figure &f : run_figures()) {
    if (!f.member) continue;
    const velkor::common::json_value *v = member_at(row->items[0], f.member);
    ASSERT_TRUE(v && v->kind == velkor::common::json_value::number) << f.name << " at " << f.member;
    EXPECT_NEAR(v->num, *f.of(run), 5e-4) << f.name;
  }
  const velkor::common::json_value *loss = member_at(row->items[0], "loss_percent");
  ASSERT_TRUE(loss);
  EXPECT_EQ(loss->num, 0.75) << "9 of 1200 segments, in thousandths of a percent";
}

// Loss is a figure only over phases that sent enough segments to tell 1 %
// from a chance resend: a few dozen probe segments with one resent are no
// "loss 3 %" for a rule to fire on.
TEST_F(Figures, LossRestsOnPhasesWithEnoughSegments) {
  const run_figure *loss = velkor::monitor::run_figure_named("loss");
  ASSERT_TRUE(loss);
  struct {
    const char *name;
    int idle, download, upload;  // segments, each with 1 % + 3 resent
    std::optional<double> percent;
  } cases[] = {
      {"probe segments only", 24, 62, 90, std::nullopt},
      {"the upload's own connections", 24, 62, 5000, 100.0 * 53 / 5000},
      {"every phase enough", 300, 400, 5000, 100.0 * (6 + 7 + 53) / 5700},
  };
  for (const auto &c : cases) {
    result_row run = with_every_figure();
    const int counts[] = {c.idle, c.download, c.upload};
    int i = 0;
    for (velkor::common::load l : velkor::common::kLoads) {
      run.loaded->of(l).segments = counts[i];
      run.loaded->of(l).retransmitted = counts[i] / 100 + 3;
      ++i;
    }
    const std::optional<double> got = loss->of(run);
    ASSERT_EQ(got.has_value(), c.percent.has_value()) << c.name;
    if (got) {
      EXPECT_NEAR(*got, *c.percent, 1e-9) << c.name;
    }
  }
}

// A loss of none says the most it may be, over the same phases its
// percentage counts; a loss of some, or of none counted, claims no bound.
TEST_F(Figures, ALossOfNoneIsBoundedByItsCount) {
  const run_figure *loss = velkor::monitor::run_figure_named("loss");
  ASSERT_TRUE(loss && loss->bound);
  struct {
    const char *name;
    int download, upload, download_resent;
    std::optional<double> bound;
  } cases[] = {
      {"none of 1,200 counted", 400, 800, 0, 100.0 * 3 / 1200},
      {"a phase too short to count left out", 90, 800, 0, 100.0 * 3 / 800},
      {"one resent", 400, 800, 1, std::nullopt},
      {"nothing counted", 90, 120, 0, std::nullopt},
  };
  for (const auto &c : cases) {
    result_row run = with_every_figure();
    run.loaded->idle.segments = 20;
    run.loaded->idle.retransmitted = 0;
    run.loaded->download.segments = c.download;
    run.loaded->download.retransmitted = c.download_resent;
    run.loaded->upload.segments = c.upload;
    run.loaded->upload.retransmitted = 0;
    const std::optional<double> got = loss->bound(run);
    ASSERT_EQ(got.has_value(), c.bound.has_value()) << c.name;
    if (got) {
      EXPECT_NEAR(*got, *c.bound, 1e-9) << c.name;
    }
  }
  result_row before_counts = with_every_figure();  // stored before segments were counted
  before_counts.loaded->upload.segments.reset();
  EXPECT_FALSE(loss->bound(before_counts));
}

// Each kind of test yields the record's figures its runs measure, asked
// by name as the summaries and the dashboard ask: the LAN test has no
// jitter, and neither has a duration among its figures.
TEST_F(Figures, EachKindYieldsItsFiguresByName) {
  const struct {
    const char *kind;
    const char *figures;  // those yielded of ping, jitter, download, upload, duration
  } cases[] = {{"internet", "ping jitter download upload "}, {"lan", "ping download upload "}};
  for (const auto &c : cases) {
    const velkor::monitor::test_kind *k = velkor::monitor::kind_named(c.kind);
    ASSERT_TRUE(k) << c.kind;
    std::string yielded;
    for (const char *name : {"ping", "jitter", "download", "upload", "duration", "nothing"}) {
      if (k->yields(name)) yielded += std::string(name) + " ";
    }
    EXPECT_EQ(yielded, c.figures) << c.kind;
  }
}

TEST_F(Figures, RulesWatchTheFiguresThatSayHowAndNoOthers) {
  for (const run_figure &f : run_figures()) {
    std::string why;
    const std::string text = std::string(f.name) + ">1" + f.unit;
    const auto rule = velkor::monitor::parse_rule(text, &why);
    if (!f.alert_title) {
      EXPECT_FALSE(rule) << text;
      EXPECT_NE(why.find("is not a figure"), std::string::npos) << why;
      continue;
    }
    ASSERT_TRUE(rule) << text << ": " << why;
    EXPECT_EQ(rule->figure, &f);
    EXPECT_EQ(rule->needs_probes(), f.probed) << text;
    EXPECT_EQ(rule->alertname(), std::string("Velkor") + f.alert_title + "High");
    // the list of forms a refused rule shows names it
    velkor::monitor::parse_rule("nothing>1ms", &why);
    EXPECT_NE(why.find(f.name), std::string::npos) << why;
    // a verdict on a run reads the figure itself
    const result_row run = with_every_figure();
    const auto v = velkor::monitor::judge(*rule, run, std::nullopt);
    EXPECT_EQ(v.value, f.of(run)) << text;
  }
}

TEST_F(Figures, EachGaugeShowsItsFigureInBaseUnits) {
  velkor::monitor::metrics exposed;
  const result_row run = with_every_figure();
  exposed.record(run);
  const std::string text = exposed.exposition("test");
  for (const run_figure &f : run_figures()) {
    if (!f.metric) continue;
    const std::string line = std::string(f.metric) + "{target=\"192.0.2.1:5201\",kind=\"lan\"" +
                             (f.metric_label ? std::string(",") + f.metric_label + "=\"" +
                                                   f.label_of(run) + "\"" : "") + "} ";
    const auto at = text.find("\n" + line);
    ASSERT_NE(at, std::string::npos) << f.metric << "\n" << text;
    const double shown = std::stod(text.substr(at + 1 + line.size()));
    EXPECT_DOUBLE_EQ(shown, f.in_base_units(*f.of(run))) << f.metric;
  }
}

TEST_F(Figures, ASummaryShowsTheFiguresItsKindYieldsByName) {
  result_row lan = with_every_figure();
  auto writer = velkor::monitor::store::open_for_writing(db_path());
  ASSERT_TRUE(writer.insert(lan)) << writer.error();
  const std::string json =
      velkor::monitor::summary_json(writer.summaries(lan.started_ms + 1), {});
  // the LAN test measures no jitter; the probes' figures come with every kind
  EXPECT_NE(json.find("\"shown\":[\"ping\",\"download\",\"upload\",\"idle_latency\",\"under_load\","
                      "\"rpm\",\"loss\"]"),
            std::string::npos)
      << json;
  EXPECT_NE(json.find("\"last\":{\"ping\":11.5,\"download\":14.5,"), std::string::npos) << json;
}

}  // namespace
