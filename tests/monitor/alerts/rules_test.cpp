// The alert rules in process: their texts, what a rule makes of a run,
// and the engine's counting that fires and resolves.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alerts/alert_engine.h"
#include "alerts/rules.h"
#include "alerts/samples.h"

namespace {

using alert_samples::success;
using velkor::monitor::alert;
using velkor::monitor::alert_engine;
using velkor::monitor::alert_rule;
using velkor::monitor::judge;
using velkor::monitor::parse_rule;
using velkor::monitor::parse_rules;
using velkor::monitor::result_row;
using velkor::monitor::verdict;

// ---- Rule texts ---------------------------------------------------------------

TEST(AlertRules, GoodTextsReadAsWritten) {
  struct {
    const char *text;
    const char *shown;  // text(), without the target
    const char *figure;
    bool above;
    double threshold;
    bool relative;
    int runs;
    const char *target;
    const char *alertname;
  } cases[] = {
      {"download<400Mbit/s for 3 runs", "download<400Mbit/s for 3 runs", "download", false,
       400, false, 3, "", "VelkorDownloadLow"},
      {"ping>30ms", "ping>30ms", "ping", true, 30, false, 2, "", "VelkorPingHigh"},
      {"download<70%", "download<70%", "download", false, 70, true, 2, "",
       "VelkorDownloadLow"},
      {"failed for 2 runs", "failed", "failed", false, 0, false, 2, "", "VelkorRunFailed"},
      {"failed for 1 run", "failed for 1 run", "failed", false, 0, false, 1, "",
       "VelkorRunFailed"},
      {"upload<50Mbit/s", "upload<50Mbit/s", "upload", false, 50, false, 2, "",
       "VelkorUploadLow"},
      {"download_latency>100ms", "download_latency>100ms", "download_latency", true, 100,
       false, 2, "", "VelkorDownloadLatencyHigh"},
      {"upload_latency>150%", "upload_latency>150%", "upload_latency", true, 150, true, 2,
       "", "VelkorUploadLatencyHigh"},
      {"loss>2%", "loss>2%", "loss", true, 2, false, 2, "", "VelkorLossHigh"},
      // spaces, case and the order of the clauses are the writer's
      {"  Download < 2.5 mbit/s  ON 192.0.2.10:5203 FOR 4 RUNS ",
       "download<2.5Mbit/s for 4 runs", "download", false, 2.5, false, 4,
       "192.0.2.10:5203", "VelkorDownloadLow"},
      {"ping>30ms on http://192.0.2.20:8080/speed", "ping>30ms", "ping", true, 30, false, 2,
       "http://192.0.2.20:8080/speed", "VelkorPingHigh"},
      {"download<1000000Mbit/s", "download<1000000Mbit/s", "download", false, 1e6, false,
       2, "", "VelkorDownloadLow"},
      // a count has no unit to write
      {"rpm<300", "rpm<300", "rpm", false, 300, false, 2, "", "VelkorResponsivenessLow"},
      {"rpm<50% for 3 runs", "rpm<50% for 3 runs", "rpm", false, 50, true, 3, "",
       "VelkorResponsivenessLow"},
  };
  for (const auto &c : cases) {
    std::string why;
    std::optional<alert_rule> r = parse_rule(c.text, &why);
    ASSERT_TRUE(r) << c.text << ": " << why;
    EXPECT_EQ(r->text(), c.shown) << c.text;
    EXPECT_STREQ(r->figure_name(), c.figure) << c.text;
    EXPECT_EQ(r->above, c.above) << c.text;
    EXPECT_DOUBLE_EQ(r->threshold, c.threshold) << c.text;
    EXPECT_EQ(r->relative, c.relative) << c.text;
    EXPECT_EQ(r->runs, c.runs) << c.text;
    EXPECT_EQ(r->target, c.target) << c.text;
    EXPECT_EQ(r->alertname(), c.alertname) << c.text;
    // what is shown reads back as the same rule
    std::optional<alert_rule> again = parse_rule(r->text(), &why);
    ASSERT_TRUE(again) << r->text();
    EXPECT_EQ(again->text(), r->text());
  }
}

TEST(AlertRules, MalformedTextsNameTheRuleAndWhatIsWrong) {
  struct {
    const char *text;
    const char *names;  // in the message, beside the rule itself
  } cases[] = {
      {"download<400", "add a unit: download<400Mbit/s (or download<400% of its 7-day median)"},
      {"download<50 for 2 runs", "add a unit: download<50Mbit/s"},
      {"ping>30 on 192.0.2.10", "add a unit: ping>30ms"},
      {"loss>2", "add a unit: loss>2%"},
      {"download<400ms", "not 'ms'"},
      {"ping>30Mbit/s", "ping is in ms"},
      {"loss>2ms", "loss is in %"},
      {"loss>150%", "from 0% to 100%"},
      {"download<0%", "more than 0%"},
      {"speed<400Mbit/s", "'speed' is not a figure"},
      {"download=400Mbit/s", "takes < or >"},
      {"download<", "takes a number"},
      {"download<-5Mbit/s", "takes a number"},
      {"download<400Mbit/s for three runs", "whole number of runs"},
      {"download<400Mbit/s for 0 runs", "whole number of runs"},
      {"download<400Mbit/s for 2.5 runs", "whole number of runs"},
      {"download<400Mbit/s for 3", "whole number of runs"},
      {"download<400Mbit/s on", "'on' takes a target"},
      {"download<400Mbit/s please", "'please' is not understood"},
      {"failed for 2 runs for 3 runs", "'for' is not understood"},
      {"", "names no figure"},
  };
  for (const auto &c : cases) {
    std::string why;
    EXPECT_FALSE(parse_rule(c.text, &why)) << c.text;
    EXPECT_NE(why.find(std::string("--alert '") + c.text + "'"), std::string::npos) << why;
    EXPECT_NE(why.find(c.names), std::string::npos) << "[" << c.text << "] " << why;
    EXPECT_NE(why.find("a rule is FIGURE<N UNIT"), std::string::npos) << why;
  }
}

TEST(AlertRules, SeveralInOneValueSeparatedBySemicolons) {
  std::string why;
  auto rules = parse_rules(" download<400Mbit/s for 3 runs ;; failed;\n ping>30ms ; ", &why);
  ASSERT_TRUE(rules) << why;
  ASSERT_EQ(rules->size(), 3u);
  EXPECT_EQ((*rules)[0].text(), "download<400Mbit/s for 3 runs");
  EXPECT_EQ((*rules)[1].text(), "failed");
  EXPECT_EQ((*rules)[2].text(), "ping>30ms");
  EXPECT_FALSE(parse_rules("failed; ping>30", &why));
  EXPECT_NE(why.find("'ping>30'"), std::string::npos) << why;
  // a value that holds no rule is a mistake, not "no alerts"
  for (const char *empty : {"", " ; ", ";;", "\n"}) {
    EXPECT_FALSE(parse_rules(empty, &why)) << "[" << empty << "]";
    EXPECT_NE(why.find("holds no rule"), std::string::npos) << why;
  }
}

// ---- Judging one run ----------------------------------------------------------

result_row probed(double loaded_ms, int probes, int lost) {
  result_row r = success(900, 90, 1);
  velkor::common::loaded_latency l;
  l.download.median_ms = loaded_ms;
  l.download.probes = probes;
  l.download.lost = lost;
  l.upload.median_ms = loaded_ms / 2;
  l.upload.probes = probes;
  r.loaded = l;
  return r;
}

// A probed run whose probe connections sent segments during the download
// and resent resent of them, with lost probes unanswered.
result_row counted(int segments, int resent, int lost) {
  result_row r = probed(5, 10, lost);
  for (auto which : velkor::common::kLoads) {
    const bool in_download = which == velkor::common::load::download;
    r.loaded->of(which).segments = in_download ? segments : 0;
    r.loaded->of(which).retransmitted = in_download ? resent : 0;
  }
  return r;
}

result_row failure(const std::string &why) {
  result_row r;
  r.started_ms = 1000;
  r.target = "192.0.2.10:5203";
  r.kind = "lan";
  r.error = why;
  return r;
}

alert_rule rule(const char *text) {
  std::string why;
  std::optional<alert_rule> r = parse_rule(text, &why);
  EXPECT_TRUE(r) << why;
  return r.value_or(alert_rule{});
}

TEST(AlertRules, WhatARuleMakesOfARun) {
  struct {
    const char *rule;
    result_row run;
    std::optional<double> median;
    verdict::state_type state;
    std::optional<double> threshold;
    const char *summary;
  } cases[] = {
      {"download<400Mbit/s", success(312.4, 50, 3), {}, verdict::breach, 400,
       "download 312.4 Mbit/s, below 400 Mbit/s"},
      {"download<400Mbit/s", success(400, 50, 3), {}, verdict::good, 400, "download 400 Mbit/s"},
      {"upload<50Mbit/s", success(900, 49.5, 3), {}, verdict::breach, 50,
       "upload 49.5 Mbit/s, below 50 Mbit/s"},
      {"ping>30ms", success(900, 90, 30.5), {}, verdict::breach, 30,
       "ping 30.5 ms, above 30 ms"},
      {"ping>30ms", success(900, 90, 0.118), {}, verdict::good, 30, "ping 0.118 ms"},
      // a failed run has no figures: only the failed rule judges it
      {"download<400Mbit/s", failure("connection refused"), {}, verdict::unknown, {}, ""},
      {"failed", failure("connection refused"), {}, verdict::breach, {},
       "the run failed: connection refused"},
      {"failed", success(900, 90, 1), {}, verdict::good, {}, "the run succeeded"},
      // relative: a share of the 7-day median, only once there is one
      {"download<70%", success(600, 90, 1), 900.0, verdict::breach, 630,
       "download 600 Mbit/s, below 630 Mbit/s (70% of its 7-day median, 900 Mbit/s)"},
      {"download<70%", success(700, 90, 1), 900.0, verdict::good, 630, "download 700 Mbit/s"},
      {"download<70%", success(10, 90, 1), std::nullopt, verdict::unknown, {}, ""},
      {"ping>200%", success(900, 90, 5), 2.0, verdict::breach, 4,
       "ping 5 ms, above 4 ms (200% of its 7-day median, 2 ms)"},
      // the probes' figures; a run without probes tells them nothing
      {"download_latency>100ms", probed(150, 10, 0), {}, verdict::breach, 100,
       "download_latency 150 ms, above 100 ms"},
      {"upload_latency>100ms", probed(150, 10, 0), {}, verdict::good, 100, "upload_latency 75 ms"},
      {"download_latency>100ms", success(900, 90, 1), {}, verdict::unknown, {}, ""},
      {"loss>2%", probed(5, 10, 1), {}, verdict::breach, 2, "loss 5%, above 2%"},
      {"loss>2%", probed(5, 10, 0), {}, verdict::good, 2, "loss 0%"},
      // TCP's retransmissions, where they were counted, whatever was answered in time
      {"loss>2%", counted(400, 20, 0), {}, verdict::breach, 2, "loss 5%, above 2%"},
      {"loss>2%", counted(400, 4, 3), {}, verdict::good, 2, "loss 1%"},
      // a phase of 200 segments cannot tell 2 % from a chance resend or two
      {"loss>2%", counted(200, 10, 0), {}, verdict::unknown, {}, ""},
  };
  for (const auto &c : cases) {
    verdict v = judge(rule(c.rule), c.run, c.median);
    EXPECT_EQ(v.state, c.state) << c.rule;
    EXPECT_EQ(v.threshold.has_value(), c.threshold.has_value()) << c.rule;
    if (v.threshold && c.threshold) {
      EXPECT_NEAR(*v.threshold, *c.threshold, 1e-9) << c.rule;
    }
    if (c.state != verdict::unknown) {
      EXPECT_EQ(v.summary, c.summary) << c.rule;
    }
  }
}

// ---- Firing and resolving -----------------------------------------------------

std::optional<double> no_baseline(const alert_rule &, const std::string &, std::int64_t) {
  return std::nullopt;
}

// The runs, in order, by one letter each: g good, b breaching, f failed.
result_row run_of(char c, std::int64_t t) {
  result_row r = c == 'f' ? failure("connection refused") : success(c == 'b' ? 100 : 900, 90, 1);
  r.started_ms = t;
  return r;
}

// What each run made happen: '.' nothing, 'F' fired, 'R' resolved.
std::string changes_of(alert_engine &engine, const std::string &runs, std::int64_t t0 = 0) {
  std::string out;
  for (std::size_t i = 0; i < runs.size(); ++i) {
    std::vector<alert> changed = engine.observe(run_of(runs[i], t0 + static_cast<std::int64_t>(i)),
                                                no_baseline);
    out += changed.empty() ? '.' : changed.front().firing() ? 'F' : 'R';
  }
  return out;
}

TEST(Alerts, FireOnceAfterTheirRunsAndResolveAfterTwoGoodOnes) {
  struct {
    const char *rule;
    const char *runs;
    const char *changes;
  } cases[] = {
      {"download<400Mbit/s for 3 runs", "gbbgbbbbbbgbggbbb", "......F......R..F"},
      {"download<400Mbit/s", "bgbbbgbgg", "...F....R"},  // two in a row by default
      {"download<400Mbit/s for 1 run", "bbgg", "F..R"},
      // a failed run neither breaches a figure's rule nor counts as good
      {"download<400Mbit/s for 3 runs", "bbfbgfg", "...F..R"},
      {"failed for 2 runs", "gffgfgg", "..F...R"},
      {"failed", "fbfbf", "....."},  // a slow run is a success for the failed rule
  };
  for (const auto &c : cases) {
    alert_engine engine({rule(c.rule)});
    EXPECT_EQ(changes_of(engine, c.runs), c.changes) << c.rule << " over " << c.runs;
  }
}

TEST(Alerts, AnAlertCarriesItsRuleTargetFiguresAndCause) {
  alert_engine engine({rule("download<400Mbit/s for 2 runs"), rule("failed for 1 run")});
  engine.observe(run_of('b', 10), no_baseline);
  std::vector<alert> fired = engine.observe(run_of('b', 20), no_baseline);
  ASSERT_EQ(fired.size(), 1u);
  // the whole rule as it was written, so that a silence written from it matches
  EXPECT_EQ(fired[0].rule, "download<400Mbit/s for 2 runs");
  EXPECT_EQ(fired[0].alertname, "VelkorDownloadLow");
  EXPECT_EQ(fired[0].target, "192.0.2.10:5203");
  EXPECT_EQ(fired[0].kind, "lan");
  EXPECT_EQ(fired[0].started_ms, 20);
  EXPECT_EQ(fired[0].value, 100);
  EXPECT_EQ(fired[0].threshold, 400);
  EXPECT_EQ(fired[0].unit, "Mbit/s");
  EXPECT_EQ(fired[0].summary, "download 100 Mbit/s, below 400 Mbit/s for 2 runs");
  std::vector<alert> failed = engine.observe(run_of('f', 30), no_baseline);
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].alertname, "VelkorRunFailed");
  EXPECT_EQ(failed[0].cause, "connection refused");
  EXPECT_EQ(failed[0].summary, "the run failed: connection refused");
  EXPECT_EQ(failed[0].unit, "");
  std::vector<alert_engine::state> states = engine.states();
  ASSERT_EQ(states.size(), 2u);
  for (const auto &s : states) EXPECT_TRUE(s.firing) << s.rule;
}

TEST(Alerts, AFiguresValueAndThresholdAreAsPreciseAsTheSummarySaysThem) {
  alert_engine engine({rule(" download<70%  on 192.0.2.10:5203 ")});
  velkor::monitor::baseline_fn median = [](const alert_rule &, const std::string &,
                                           std::int64_t) {
    return std::optional<double>(97.226627);
  };
  auto slow = [](std::int64_t t) {
    result_row r = run_of('b', t);
    r.download_mbps = 51.23456;
    return r;
  };
  engine.observe(slow(10), median);
  std::vector<alert> fired = engine.observe(slow(20), median);
  ASSERT_EQ(fired.size(), 1u);
  EXPECT_EQ(fired[0].rule, "download<70%  on 192.0.2.10:5203");  // as written, ends trimmed
  // to hundredths, as the tool prints a rate: not 68.0586389, nor 68.1
  EXPECT_EQ(fired[0].threshold, 68.06);
  EXPECT_EQ(fired[0].value, 51.23);
  EXPECT_EQ(fired[0].summary, "download 51.23 Mbit/s, below 68.06 Mbit/s (70% of its 7-day median, "
                              "97.23 Mbit/s) for 2 runs");
}

TEST(Alerts, ARuleForOneTargetJudgesOnlyThatOne) {
  alert_engine engine({rule("failed for 1 run on 192.0.2.10:5203")});
  result_row other = failure("refused");
  other.target = "192.0.2.11:5203";
  EXPECT_TRUE(engine.observe(other, no_baseline).empty());
  EXPECT_EQ(engine.observe(failure("refused"), no_baseline).size(), 1u);
}

TEST(Alerts, RelativeRulesWaitForTheirBaselineAndAskForItBeforeTheRun) {
  std::vector<std::int64_t> asked;
  std::optional<double> median;
  auto baseline = [&](const alert_rule &r, const std::string &target, std::int64_t before) {
    EXPECT_STREQ(r.baseline_column(), "download_mbps");
    EXPECT_EQ(target, "192.0.2.10:5203");
    asked.push_back(before);
    return median;
  };
  alert_engine engine({rule("download<70% for 2 runs")});
  for (std::int64_t t : {100, 200}) EXPECT_TRUE(engine.observe(run_of('b', t), baseline).empty());
  median = 900;
  EXPECT_TRUE(engine.observe(run_of('b', 300), baseline).empty());  // the first breach
  EXPECT_EQ(engine.observe(run_of('b', 400), baseline).size(), 1u);
  EXPECT_EQ(asked, (std::vector<std::int64_t>{100, 200, 300, 400}));
  engine.observe(run_of('f', 500), baseline);  // a failure needs no baseline
  EXPECT_EQ(asked.size(), 4u);
}

TEST(Alerts, ARestartGoesOnWithWhatFiredAndResolvesWhatNothingCouldResolve) {
  alert kept;
  kept.id = 7;
  kept.rule = "download<400Mbit/s";
  kept.target = "192.0.2.10:5203";
  kept.kind = "lan";
  kept.started_ms = 5;
  alert dropped = kept;
  dropped.id = 8;
  dropped.rule = "ping>30ms";
  alert elsewhere = kept;  // of a target no longer run
  elsewhere.id = 9;
  elsewhere.target = "192.0.2.11:5203";
  alert_engine engine({rule("download<400Mbit/s")});
  std::vector<alert> gone = engine.restore({kept, dropped, elsewhere}, {"192.0.2.10:5203"}, 99);
  ASSERT_EQ(gone.size(), 2u);
  EXPECT_EQ(gone[0].id, 8);
  EXPECT_EQ(gone[1].id, 9);
  EXPECT_EQ(gone[0].ended_ms, 99);
  // still firing: a breach says nothing new, two good runs resolve it
  EXPECT_EQ(changes_of(engine, "bbgg", 100), "...R");
}

// ---- What receivers get -------------------------------------------------------


}  // namespace
