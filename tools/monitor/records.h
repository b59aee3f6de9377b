// The monitor's records, at the floor of its units: a run's result, an
// alert, a query of the results and a target's summary. The store keeps
// them, the figures read them, the receivers deliver them and /metrics
// shows them; none of those is needed to know what a record holds.
#ifndef VELKOR_MONITOR_RECORDS_H
#define VELKOR_MONITOR_RECORDS_H

#include <cstdint>
#include <optional>
#include <string>

#include "latency.h"

namespace velkor::monitor {

struct result_row {
  std::int64_t started_ms = 0;  // Unix time in ms, UTC
  std::string target;
  std::string kind;             // "internet" or "lan"
  std::optional<double> ping_ms;
  std::optional<double> jitter_ms;
  std::optional<double> download_mbps;
  std::optional<double> upload_mbps;
  // how long the whole run took, checks and waits included (history's
  // run_duration_ms); the snapshot's duration_ms is the transfers' length
  std::int64_t duration_ms = 0;
  std::string error;             // empty for a success
  std::string snapshot;          // the library's JSON snapshot at the end
  // latency idle and under load, when the run was probed; a bucket of
  // rollups holds the means of its runs' medians and RPMs
  std::optional<common::loaded_latency> loaded;
  bool ok() const { return error.empty(); }
};

// One alert, firing or resolved, as it is stored and delivered.
struct alert {
  std::int64_t id = 0;  // the store's; 0 until stored
  std::string rule;     // the rule as shown: "download<400Mbit/s for 3 runs"
  std::string target;
  std::string kind;
  std::string alertname;
  std::int64_t started_ms = 0;           // the run that made it fire
  std::optional<std::int64_t> ended_ms;  // when it resolved; none while it fires
  std::optional<double> value;           // the figure that made it fire, in unit
  std::optional<double> threshold;
  std::string unit;
  std::string summary;  // "download 312 Mbit/s, below 400 Mbit/s for 3 runs"
  std::string cause;    // a failed run's error
  std::optional<std::int64_t> last_delivery_ms;
  bool firing() const { return !ended_ms; }
};

struct result_query {
  std::string target;                  // empty: every target
  std::optional<std::int64_t> since_ms;  // inclusive
  std::optional<std::int64_t> until_ms;  // exclusive
  int limit = 1000;
  std::optional<bool> succeeded;       // only successes (true) or failures (false)
};

// What the dashboard shows above a target's charts.
struct target_summary {
  std::string target;
  std::string kind;
  result_row last;                          // the newest run
  std::optional<std::int64_t> failing_since_ms;  // the first of the failures since the last success
  int day_runs = 0;                         // runs in the last 24 hours
  int day_failures = 0;
  result_row day_median;                    // the medians of those that succeeded
  result_row day_p10, day_p90;              // and their spread, nearest rank
  // the runs of the last 7 days that succeeded, and their medians, read
  // again at most every 5 minutes
  int week_runs = 0;
  result_row week_median;
};

// Whether a rule fires for a target, as the alert engine judges it and
// /metrics shows it.
struct alert_state {
  std::string rule, target, kind;
  bool firing = false;
};

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_RECORDS_H
