// Alert rules as the monitor's users write them, and what one rule makes
// of one run:
//
//   download<400Mbit/s for 3 runs     below a floor, three runs in a row
//   ping>30ms on 192.0.2.10:5203      one target only
//   download<70%                      below 70 % of the target's 7-day median
//   failed for 2 runs                 the run failed, twice in a row
//
// A rule reads its figure in the unit the tool prints it in (Mbit/s, ms,
// %). Pure: no clock, no store; the caller hands in the 7-day median.
#ifndef VELKOR_MONITOR_RULES_H
#define VELKOR_MONITOR_RULES_H

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "figures.h"
#include "records.h"

namespace velkor::monitor {

// Consecutive breaching runs before an alert fires, unless the rule says.
constexpr int kDefaultRuns = 2;
// Consecutive good runs before a firing alert resolves.
constexpr int kResolveRuns = 2;
// A relative rule judges nothing until the target has this many
// successful runs in the days it looks back over.
constexpr int kBaselineRuns = 10;
constexpr std::int64_t kBaselineMs = 7LL * 24 * 3600 * 1000;

struct alert_rule {
  const run_figure *figure = nullptr;  // what it watches; nullptr: whether the run failed
  bool above = false;       // breaches above the threshold ('>'), else below ('<')
  double threshold = 0;     // in the figure's unit; for a relative rule, a percentage
  bool relative = false;    // of the target's own 7-day median
  int runs = kDefaultRuns;  // in a row, before it fires
  std::string target;       // empty: every target
  std::string written;      // the rule as its user wrote it, ends trimmed

  // In its plain form, without its target: "download<400Mbit/s for 3
  // runs", "ping>30ms", "failed"; the same rule written two ways is the
  // same text.
  std::string text() const;
  // As alerts are named and labelled: the whole rule as its user wrote it
  // (so that a silence written from it matches), or text() for a rule
  // made in the program.
  std::string label() const { return written.empty() ? text() : written; }
  // The alert's name: "VelkorDownloadLow", "VelkorRunFailed"...
  std::string alertname() const;
  bool watches_failure() const { return figure == nullptr; }
  // The figure's name and unit: "download", "Mbit/s"; "failed" and "".
  const char *figure_name() const { return figure ? figure->name : "failed"; }
  const char *unit() const { return figure ? figure->unit : ""; }
  // The results column the 7-day median of a relative rule is taken over.
  const char *baseline_column() const { return relative ? figure->column : nullptr; }
  // Whether the figure comes from the latency probes.
  bool needs_probes() const { return figure && figure->probed; }
};

// One rule text; nullopt with *why naming the rule and what it accepts.
std::optional<alert_rule> parse_rule(std::string_view text, std::string *why);

// The rules of one --alert value: one or more, separated by ';' (so that
// a defaults file can hold several in one variable); empty parts are
// skipped, but a value with no rule at all is refused. nullopt with *why
// at the first that cannot be read.
std::optional<std::vector<alert_rule>> parse_rules(std::string_view text, std::string *why);

// What a rule makes of a run.
struct verdict {
  enum state_type { good, breach, unknown } state = unknown;  // unknown: nothing to judge
  std::optional<double> value;      // the figure, in the rule's unit
  std::optional<double> threshold;  // absolute, in the rule's unit
  std::string summary;              // "download 312 Mbit/s, below 400 Mbit/s"
};

// A run as a rule sees it. median is the target's 7-day median of the
// rule's figure, for a relative rule (nullopt: too few runs yet). A failed
// run tells a figure's rule nothing; the failed rule judges it.
verdict judge(const alert_rule &rule, const result_row &run, std::optional<double> median);

// A figure as the tool prints it, to its figure's decimals (Mbit/s to
// hundredths, ms to thousandths), trailing zeros left out: "18.37", "50".
std::string figure_text(double v, int decimals);
// The same figure as a number, to the precision figure_text shows.
double figure_rounded(double v, int decimals);

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_RULES_H
