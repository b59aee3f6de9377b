// The monitor's alerts: each rule, for each target it covers, counts the
// breaching runs in a row, fires once when they reach the rule's number,
// stays firing while the runs breach and resolves after kResolveRuns good
// runs in a row. A run that tells a rule nothing (a failed run for a
// figure's rule, a relative rule without its baseline yet) leaves its
// count where it was. Pure: the caller stores the alerts and delivers them.
#ifndef VELKOR_MONITOR_ALERT_ENGINE_H
#define VELKOR_MONITOR_ALERT_ENGINE_H

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "alerts/rules.h"
#include "records.h"

namespace velkor::monitor {

// How far back "recent" alerts go: /api/alerts and history list those that
// ended since, and a receiver is still owed their notices.
constexpr std::int64_t kRecentAlertsMs = 7LL * 24 * 3600 * 1000;

// The 7-day median of a rule's figure for a target, before a time; nullopt
// while there are fewer than kBaselineRuns successes to take it over.
using baseline_fn =
    std::function<std::optional<double>(const alert_rule &, const std::string &target,
                                        std::int64_t before_ms)>;

class alert_engine {
 public:
  explicit alert_engine(std::vector<alert_rule> rules);

  // The alerts that were firing when the monitor last stopped: each goes
  // on firing where its rule still stands for a target still run. Returns
  // the others, which nothing could resolve any more, resolved as of now_ms.
  std::vector<alert> restore(const std::vector<alert> &firing,
                             const std::vector<std::string> &targets, std::int64_t now_ms);

  // One run's result: the alerts it made fire or resolve, in rule order.
  std::vector<alert> observe(const result_row &run, const baseline_fn &baseline);

  using state = alert_state;
  // Each rule and target judged so far, and whether it fires.
  std::vector<state> states() const;

  const std::vector<alert_rule> &rules() const { return rules_; }

 private:
  struct track {
    int bad = 0;   // breaching runs in a row
    int good = 0;  // good runs in a row
    std::optional<alert> open;
    std::string kind;
  };
  std::vector<alert_rule> rules_;
  std::map<std::pair<std::string, std::string>, track> tracks_;  // (rule text, target)
};

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_ALERT_ENGINE_H
