// The monitor's alerts in process: rule texts, what a rule makes of a run,
// the counting that fires and resolves, the bodies receivers get, and the
// alerts' tables in a real SQLite file.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "alert_engine.h"
#include "alerting.h"
#include "clock.h"
#include "json.h"
#include "metrics.h"
#include "notify.h"
#include "rules.h"
#include "scratch_dir.h"
#include "store.h"

namespace {

using velkor::common::json_value;
using velkor::common::parse_json;
using velkor::monitor::alert;
using velkor::monitor::alert_engine;
using velkor::monitor::alert_rule;
using velkor::monitor::judge;
using velkor::monitor::parse_rule;
using velkor::monitor::parse_rules;
using velkor::monitor::result_row;
using velkor::monitor::store;
using velkor::monitor::verdict;
namespace fs = std::filesystem;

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

result_row success(double down, double up, double ping) {
  result_row r;
  r.started_ms = 1000;
  r.target = "192.0.2.10:5203";
  r.kind = "lan";
  r.download_mbps = down;
  r.upload_mbps = up;
  r.ping_ms = ping;
  return r;
}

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
       "download 312 Mbit/s, below 400 Mbit/s"},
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
  EXPECT_EQ(fired[0].threshold, 68.1);  // not 68.0586389
  EXPECT_EQ(fired[0].value, 51.2);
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

alert sample_alert(bool resolved) {
  alert a;
  a.id = 3;
  a.rule = "download<400Mbit/s for 3 runs";
  a.target = "192.0.2.10:5203";
  a.kind = "lan";
  a.alertname = "VelkorDownloadLow";
  a.started_ms = 1798070360000;  // 2026-12-23T23:59:20Z
  if (resolved) a.ended_ms = 1798070480000;
  a.value = 312.5;
  a.threshold = 400;
  a.unit = "Mbit/s";
  a.summary = "download 312 Mbit/s, below 400 Mbit/s for 3 runs";
  return a;
}

const json_value &member(const json_value &o, const char *name) {
  const json_value *v = o.find(name);
  static const json_value none;
  EXPECT_TRUE(v) << name;
  return v ? *v : none;
}

TEST(Receivers, AlertmanagerHearsLabelsAnnotationsAndWhenItEnds) {
  alert failed = sample_alert(false);
  failed.id = 4;
  failed.rule = "failed";
  failed.alertname = "VelkorRunFailed";
  failed.value.reset();
  failed.threshold.reset();
  failed.unit = "";
  failed.cause = "connection refused";
  const std::int64_t now = 1798070400000;  // 2026-12-24T00:00:00Z
  std::optional<json_value> body = parse_json(
      velkor::monitor::alertmanager_body({sample_alert(false), sample_alert(true), failed}, "vm",
                                         now));
  ASSERT_TRUE(body);
  ASSERT_EQ(body->items.size(), 3u);
  const json_value &firing = body->items[0];
  const json_value &labels = member(firing, "labels");
  EXPECT_EQ(labels.members.size(), 5u);
  EXPECT_EQ(member(labels, "alertname").text, "VelkorDownloadLow");
  EXPECT_EQ(member(labels, "target").text, "192.0.2.10:5203");
  EXPECT_EQ(member(labels, "kind").text, "lan");
  EXPECT_EQ(member(labels, "rule").text, "download<400Mbit/s for 3 runs");
  EXPECT_EQ(member(labels, "monitor").text, "vm");
  const json_value &notes = member(firing, "annotations");
  EXPECT_EQ(member(notes, "value").text, "312.5");
  EXPECT_EQ(member(notes, "threshold").text, "400");
  EXPECT_EQ(member(notes, "unit").text, "Mbit/s");
  EXPECT_EQ(member(firing, "startsAt").text, "2026-12-23T23:59:20Z");
  // firing: ends unless heard again within four re-sends
  EXPECT_EQ(member(firing, "endsAt").text, "2026-12-24T00:04:00Z");
  EXPECT_EQ(member(body->items[1], "endsAt").text, "2026-12-24T00:01:20Z");
  // only what an alert has: a failure's cause, no empty figures
  const json_value &failed_notes = member(body->items[2], "annotations");
  EXPECT_EQ(member(failed_notes, "cause").text, "connection refused");
  EXPECT_FALSE(failed_notes.find("value"));
  EXPECT_FALSE(failed_notes.find("unit"));
}

TEST(Receivers, AWebhookHearsOneVersionedEvent) {
  for (bool resolved : {false, true}) {
    std::optional<json_value> body =
        parse_json(velkor::monitor::webhook_body(sample_alert(resolved), "vm", "2.0.0"));
    ASSERT_TRUE(body);
    EXPECT_EQ(member(*body, "version").num, velkor::monitor::kWebhookVersion);
    EXPECT_EQ(member(*body, "event").text, resolved ? "resolved" : "firing");
    const json_value &a = member(*body, "alert");
    EXPECT_EQ(member(a, "id").num, 3);
    EXPECT_EQ(member(a, "rule").text, "download<400Mbit/s for 3 runs");
    EXPECT_EQ(member(a, "firing").flag, !resolved);
    EXPECT_EQ(member(a, "started").text, "2026-12-23T23:59:20Z");
    EXPECT_EQ(member(a, "ended").kind, resolved ? json_value::string : json_value::null);
    EXPECT_EQ(member(a, "value").num, 312.5);
    EXPECT_FALSE(a.find("last_delivery_ms"));
    EXPECT_EQ(member(member(*body, "monitor"), "host").text, "vm");
  }
}

TEST(Receivers, NamesInLogsCarryNoSecretOfTheUrl) {
  using velkor::monitor::receiver_from;
  using velkor::monitor::receiver_config;
  struct {
    const char *kind;
    const char *url;
    const char *name;
  } cases[] = {
      {"webhook", "https://user:hunter2@hooks.example.com/T000/B000/XXXX?key=s3cret",
       "webhook https://hooks.example.com/..."},
      {"webhook", "http://127.0.0.1:8080", "webhook http://127.0.0.1:8080"},
      {"alertmanager", "http://127.0.0.1:9093/",
       "alertmanager http://127.0.0.1:9093"},
      {"alertmanager", "http://[::1]:9093", "alertmanager http://[::1]:9093"},
  };
  for (const auto &c : cases) {
    std::string why;
    std::optional<receiver_config> r =
        receiver_from(*velkor::monitor::receiver_kind_named(c.kind), c.url, &why);
    ASSERT_TRUE(r) << c.url << ": " << why;
    EXPECT_EQ(velkor::monitor::receiver_name(*r), c.name);
    const std::string key = velkor::monitor::receiver_key(*r);
    for (const char *secret : {"hunter2", "s3cret", "XXXX", "user"}) {
      EXPECT_EQ(key.find(secret), std::string::npos) << key;
    }
  }
  // two webhooks on one origin are two receivers
  std::string why;
  auto key_of = [&](const char *url) {
    return velkor::monitor::receiver_key(*receiver_from(*velkor::monitor::receiver_kind_named("webhook"), url, &why));
  };
  EXPECT_NE(key_of("http://h/a"), key_of("http://h/b"));
  for (const char *bad : {"ftp://h/", "hooks.example.com", "http://", "file:///etc/passwd"}) {
    EXPECT_FALSE(receiver_from(*velkor::monitor::receiver_kind_named("webhook"), bad, &why)) << bad;
    EXPECT_NE(why.find("--webhook takes an http:// or https:// URL"), std::string::npos);
  }
}

TEST(Receivers, RetriesBackOffFromASecondToFiveMinutes) {
  using std::chrono::milliseconds;
  using velkor::monitor::retry_delay;
  EXPECT_EQ(retry_delay(1), milliseconds(1000));
  EXPECT_EQ(retry_delay(2), milliseconds(2000));
  EXPECT_EQ(retry_delay(5), milliseconds(16000));
  EXPECT_EQ(retry_delay(9), milliseconds(256000));
  EXPECT_EQ(retry_delay(10), milliseconds(300000));
  EXPECT_EQ(retry_delay(1000), milliseconds(300000));
}

// A receiver's deliveries on a clock and a transport of the test's own.
class Deliveries : public ::testing::Test {
 protected:
  using time_point = velkor::monitor::delivery_world::time_point;

  velkor::monitor::delivery make(const char *kind) {
    velkor::monitor::receiver_config r;
    r.kind = velkor::monitor::receiver_kind_named(kind);
    r.url = "http://127.0.0.1:9/hook";
    velkor::monitor::delivery_hooks hooks{
        [this](const alert &a, const std::string &) { delivered_.push_back(a); },
        [this](const std::string &why) { failures_.push_back(why); }};
    velkor::monitor::delivery_world world{
        [this](const velkor::monitor::receiver_config &, const std::string &url,
               const std::string &, const std::atomic<bool> &) -> std::optional<std::string> {
          sent_to_.push_back(url);
          if (down_) return "Couldn't connect to server";
          return std::nullopt;
        },
        [this] { return now_; }};
    return velkor::monitor::delivery(r, hooks, "vm", "2.0.0", world);
  }
  void advance(std::chrono::milliseconds d) { now_ += d; }
  static alert numbered(std::int64_t id, bool resolved) {
    alert a = sample_alert(resolved);
    a.id = id;
    return a;
  }

  time_point now_ = std::chrono::steady_clock::now();
  bool down_ = false;
  std::atomic<bool> stopping_{false};
  std::vector<alert> delivered_;
  std::vector<std::string> failures_, sent_to_;
};

TEST_F(Deliveries, AWebhookHoldsAtMostItsBoundWhileDownTheOldestGoingFirst) {
  auto d = make("webhook");
  down_ = true;
  const std::size_t bound = velkor::monitor::notifier::kQueueBound;
  for (std::size_t i = 0; i < bound + 2; ++i) d.add(numbered(static_cast<std::int64_t>(i), false));
  EXPECT_EQ(d.held(), bound);
  ASSERT_EQ(failures_.size(), 2u);
  EXPECT_NE(failures_[0].find("the oldest was dropped"), std::string::npos) << failures_[0];
  down_ = false;
  ASSERT_TRUE(d.attempt(stopping_));
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_EQ(delivered_[0].id, 2) << "the two oldest went";
}

TEST_F(Deliveries, FailuresBackOffAndASuccessStartsOver) {
  auto d = make("webhook");
  d.add(numbered(1, false));
  d.add(numbered(1, true));
  down_ = true;
  const std::chrono::milliseconds waits[] = {std::chrono::seconds(1), std::chrono::seconds(2),
                                             std::chrono::seconds(4)};
  for (auto wait : waits) {
    ASSERT_TRUE(d.attempt(stopping_));
    EXPECT_FALSE(d.due()) << "nothing before the retry";
    EXPECT_EQ(d.next_wake(), now_ + wait);
    advance(wait - std::chrono::milliseconds(1));
    EXPECT_FALSE(d.due());
    advance(std::chrono::milliseconds(1));
    EXPECT_TRUE(d.due());
  }
  EXPECT_NE(failures_.back().find("retrying in 4 s"), std::string::npos) << failures_.back();
  down_ = false;
  ASSERT_TRUE(d.attempt(stopping_));
  ASSERT_TRUE(d.attempt(stopping_));
  // the firing, then the resolve: every event, in order
  ASSERT_EQ(delivered_.size(), 2u);
  EXPECT_TRUE(delivered_[0].firing());
  EXPECT_FALSE(delivered_[1].firing());
  EXPECT_FALSE(d.due());
  d.add(numbered(2, false));
  down_ = true;
  ASSERT_TRUE(d.attempt(stopping_));
  EXPECT_EQ(d.next_wake(), now_ + std::chrono::seconds(1)) << "the back-off starts over";
}

TEST_F(Deliveries, AlertmanagerHearsWhatFiresAgainEachMinuteAndEachAlertIsHadOnce) {
  auto d = make("alertmanager");
  EXPECT_FALSE(d.due());
  d.add(numbered(1, false));
  ASSERT_TRUE(d.attempt(stopping_));
  EXPECT_EQ(sent_to_.back(), "http://127.0.0.1:9/hook/api/v2/alerts");
  ASSERT_EQ(delivered_.size(), 1u);
  EXPECT_FALSE(d.due());
  EXPECT_EQ(d.next_wake(), now_ + velkor::monitor::kResendEvery);
  advance(velkor::monitor::kResendEvery);
  ASSERT_TRUE(d.attempt(stopping_));
  EXPECT_EQ(sent_to_.size(), 2u) << "re-sent";
  EXPECT_EQ(delivered_.size(), 1u) << "had once, not at each re-send";
  d.add(numbered(1, true));
  ASSERT_TRUE(d.attempt(stopping_));
  ASSERT_EQ(delivered_.size(), 2u);
  EXPECT_FALSE(delivered_[1].firing());
  EXPECT_EQ(d.held(), 0u) << "a resolve, once heard, is let go";
  advance(velkor::monitor::kResendEvery);
  EXPECT_FALSE(d.due()) << "nothing fires: nothing to re-send";
}

// ---- The alerts' tables -------------------------------------------------------

class AlertStore : public ScratchDirTest {
 protected:
  void SetUp() override {
    ScratchDirTest::SetUp();
    db_.emplace(store::open_for_writing(db_path()));
  }
  void TearDown() override {
    db_.reset();
    ScratchDirTest::TearDown();
  }
  std::optional<store> db_;
};

TEST_F(AlertStore, OneOpenAlertPerRuleAndTargetUntilItCloses) {
  alert a = sample_alert(false);
  const std::int64_t id = db_->open_alert(a);
  EXPECT_GT(id, 0);
  EXPECT_THROW(db_->open_alert(a), velkor::monitor::store_error);
  ASSERT_EQ(db_->firing_alerts().size(), 1u);
  EXPECT_EQ(db_->firing_alerts()[0].summary, a.summary);
  a.ended_ms = a.started_ms + 60000;
  EXPECT_EQ(db_->close_alert(a), id);
  EXPECT_EQ(db_->close_alert(a), 0);  // nothing open any more
  EXPECT_TRUE(db_->firing_alerts().empty());
  a.ended_ms.reset();
  EXPECT_GT(db_->open_alert(a), id);  // the rule may fire again
  std::vector<alert> listed = db_->alerts(0, 10);
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_TRUE(listed[0].firing());  // what fires comes first
  EXPECT_EQ(listed[1].ended_ms, a.started_ms + 60000);
  EXPECT_EQ(db_->alerts(a.started_ms + 60001, 10).size(), 1u);  // the old one ended before
}

TEST_F(AlertStore, EachReceiverIsOwedWhatItHasNotHadInTheAlertsPresentState) {
  alert a = sample_alert(false);
  a.id = db_->open_alert(a);
  EXPECT_EQ(db_->undelivered("webhook A", 0).size(), 1u);
  db_->mark_delivered(a.id, "webhook A", false, 500);
  EXPECT_TRUE(db_->undelivered("webhook A", 0).empty());
  EXPECT_EQ(db_->undelivered("webhook B", 0).size(), 1u);
  EXPECT_EQ(db_->firing_alerts()[0].last_delivery_ms, 500);
  a.ended_ms = a.started_ms + 1000;
  db_->close_alert(a);
  ASSERT_EQ(db_->undelivered("webhook A", 0).size(), 1u);  // now its resolve is owed
  EXPECT_FALSE(db_->undelivered("webhook A", 0)[0].firing());
  db_->mark_delivered(a.id, "webhook A", true, 600);
  EXPECT_TRUE(db_->undelivered("webhook A", 0).empty());
  EXPECT_TRUE(db_->undelivered("webhook B", *a.ended_ms + 1).empty());  // too old to owe
  // B never heard it fire: an Alertmanager is owed what stands now, a
  // receiver of every event both, the firing first
  ASSERT_EQ(db_->undelivered("webhook B", 0).size(), 1u);
  std::vector<alert> every = db_->undelivered("webhook B", 0, true);
  ASSERT_EQ(every.size(), 2u);
  EXPECT_TRUE(every[0].firing());
  EXPECT_FALSE(every[1].firing());
  EXPECT_EQ(every[0].id, every[1].id);
  // A heard both: owed nothing, whichever way it is asked
  EXPECT_TRUE(db_->undelivered("webhook A", 0, true).empty());
}

// A kind of receiver of the test's own: one row and one policy, and the
// monitor tells it at a restart what it is owed through the policy alone.
struct heard_notices {
  std::mutex mutex;
  std::vector<alert> added;
};
heard_notices g_heard;

class listening_policy : public velkor::monitor::receiver_policy {
 public:
  void add(const alert &a, const std::function<void(const std::string &)> &) override {
    std::lock_guard lock(g_heard.mutex);
    g_heard.added.push_back(a);
  }
  bool has_news(time_point) const override { return false; }
  std::optional<time_point> news_at(time_point) const override { return std::nullopt; }
  message next(std::int64_t) override { return {}; }
  void delivered(const message &, time_point, const std::function<void(const alert &)> &) override {}
  void failed(const message &) override {}
  std::size_t held() const override { return 0; }
};

TEST_F(AlertStore, ANewKindOfReceiverIsARowAndAPolicy) {
  static const velkor::monitor::receiver_kind kListener{
      .name = "listener",
      .url_of = [](const std::string &url) { return url; },
      .hears_every_event = true,
      .retold_what_fires = false,
      .takes_token = false,
      .policy = [](const velkor::monitor::receiver_config &, std::string, std::string,
                   std::chrono::steady_clock::time_point)
          -> std::unique_ptr<velkor::monitor::receiver_policy> {
        return std::make_unique<listening_policy>();
      }};
  alert fired = sample_alert(false);
  fired.started_ms = velkor::common::unix_now_ms() - 60000;  // recent enough to be owed
  fired.id = db_->open_alert(fired);
  std::string why;
  auto rule = velkor::monitor::parse_rule("download<400Mbit/s for 3 runs", &why);
  ASSERT_TRUE(rule) << why;
  auto listener = velkor::monitor::receiver_from(kListener, "http://127.0.0.1:9/", &why);
  ASSERT_TRUE(listener) << why;
  EXPECT_EQ(velkor::monitor::receiver_name(*listener), "listener http://127.0.0.1:9");
  velkor::monitor::metrics exposed;
  {
    velkor::monitor::alerting restarted({*rule}, {fired.target}, {*listener}, *db_, exposed,
                                        "2.1.0", [](const std::string &) {});
  }
  std::lock_guard lock(g_heard.mutex);
  ASSERT_EQ(g_heard.added.size(), 1u) << "the firing alert it never had";
  EXPECT_EQ(g_heard.added[0].id, fired.id);
  EXPECT_TRUE(g_heard.added[0].firing());
}

TEST_F(AlertStore, TheMedianOfASuccessfulFigureOverAWindow) {
  auto add = [&](std::int64_t t, std::optional<double> down, bool ok = true) {
    result_row r = success(0, 1, 1);
    r.started_ms = t;
    r.download_mbps = down;
    if (!ok) r.error = "refused";
    ASSERT_TRUE(db_->insert(r)) << db_->error();
  };
  for (int i = 1; i <= 5; ++i) add(i * 10, i * 100.0);  // 100..500
  add(60, 1e9, false);      // a failure's figure is no part of it
  add(70, std::nullopt);    // nor a run without the figure
  add(1000, 1.0);           // outside the window
  const char *column = "download_mbps";
  EXPECT_EQ(db_->median("192.0.2.10:5203", column, 0, 100, 5), 300);
  EXPECT_EQ(db_->median("192.0.2.10:5203", column, 0, 50, 1), 250);  // 100..400: the middle two
  EXPECT_EQ(db_->median("192.0.2.10:5203", column, 0, 100, 6), std::nullopt);  // too few
  EXPECT_EQ(db_->median("192.0.2.11:5203", column, 0, 100, 1), std::nullopt);
}

}  // namespace
