/*
 * Turns a stream of run results into alerts that fire and resolve. observe() judges a run by the
 * rules that cover its target and keeps two opposing streaks per rule and target in tracks_: a
 * breach clears the good count, a good run clears the bad one. An alert held in a track's open
 * slot keeps that rule from firing again for the target. restore() fills those slots with alerts
 * from before a restart, so it belongs ahead of the first observe().
 */
#include "alerts/alert_engine.h"

#include <algorithm>

namespace velkor::monitor {

namespace {

std::string runs_text(int n) { return n == 1 ? "" : " for " + std::to_string(n) + " runs"; }

}  // namespace

alert_engine::alert_engine(std::vector<alert_rule> rules) {
  // a rule given twice for the same targets is one rule
  for (alert_rule &r : rules) {
    auto same = [&](const alert_rule &o) { return o.text() == r.text() && o.target == r.target; };
    if (std::none_of(rules_.begin(), rules_.end(), same)) rules_.push_back(std::move(r));
  }
}

std::vector<alert> alert_engine::restore(const std::vector<alert> &firing,
                                         const std::vector<std::string> &targets,
                                         std::int64_t now_ms) {
  std::vector<alert> gone;
  for (const alert &a : firing) {
    const bool stands =
        std::find(targets.begin(), targets.end(), a.target) != targets.end() &&
        std::any_of(rules_.begin(), rules_.end(), [&](const alert_rule &r) {
          // Alerts are matched by label, the same text that keys tracks_; a rule with no target of
          // its own covers them all.
          return r.label() == a.rule && (r.target.empty() || r.target == a.target);
        });
    if (!stands) {
      alert resolved = a;
      resolved.ended_ms = now_ms;
      gone.push_back(std::move(resolved));
      continue;
    }
    // Both streaks start over, so the alert still needs kResolveRuns good runs from here, and more
    // breaches do not fire it a second time.
    track &t = tracks_[{a.rule, a.target}];
    t.open = a;
    t.kind = a.kind;
    t.bad = 0;
    t.good = 0;
  }
  return gone;
}

std::vector<alert> alert_engine::observe(const result_row &run, const baseline_fn &baseline) {
  std::vector<alert> changes;
  for (const alert_rule &rule : rules_) {
    if (!rule.target.empty() && rule.target != run.target) continue;
    std::optional<double> median;
    // The median stops at this run's start, so a run is not compared with a baseline that holds
    // it.
    if (rule.relative && run.ok()) median = baseline(rule, run.target, run.started_ms);
    const verdict v = judge(rule, run, median);
    track &t = tracks_[{rule.label(), run.target}];
    t.kind = run.kind;
    // Neither streak moves: with runs at 3, the sequence breach, breach, unknown, breach fires on
    // the last.
    if (v.state == verdict::unknown) continue;
    if (v.state == verdict::breach) {
      t.good = 0;
      ++t.bad;
      if (t.open || t.bad < rule.runs) continue;
      alert a;
      a.rule = rule.label();
      a.target = run.target;
      a.kind = run.kind;
      a.alertname = rule.alertname();
      // The start is that of the run that completed the streak, not of the first breach in it.
      a.started_ms = run.started_ms;
      // as precise as the summaries write them: 68.06, not 68.05853914184632
      const int decimals = rule.figure ? rule.figure->decimals : 3;
      if (v.value) a.value = figure_rounded(*v.value, decimals);
      if (v.threshold) a.threshold = figure_rounded(*v.threshold, decimals);
      a.unit = rule.unit();
      a.summary = v.summary + runs_text(rule.runs);
      if (rule.watches_failure()) {
        a.summary = (rule.runs == 1 ? std::string("the run failed: ")
                                    : std::to_string(rule.runs) + " runs in a row failed; the last: ") +
                    run.error;
        a.cause = run.error;
      }
      t.open = a;
      changes.push_back(std::move(a));
    } else {
      t.bad = 0;
      ++t.good;
      if (!t.open || t.good < kResolveRuns) continue;
      alert a = *t.open;
      a.ended_ms = run.started_ms;
      t.open.reset();
      changes.push_back(std::move(a));
    }
  }
  return changes;
}

std::vector<alert_engine::state> alert_engine::states() const {
  std::vector<state> out;
  for (const auto &[key, t] : tracks_) {
    out.push_back({key.first, key.second, t.kind, t.open.has_value()});
  }
  return out;
}

}  // namespace velkor::monitor
