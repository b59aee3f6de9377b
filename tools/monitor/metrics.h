// What the monitor tells Prometheus: the last figures of each target in
// base units (latency idle and under load, probe loss and responsiveness
// among them), when it last ran and last succeeded, and how many runs
// ended which way. Counters start at zero with the process, as exporters' do.
// Every family is declared once, with its one set of labels, in a table
// that a single emitter writes out.
#ifndef VELKOR_MONITOR_METRICS_H
#define VELKOR_MONITOR_METRICS_H

#include <map>
#include <mutex>
#include <string>
#include <tuple>

#include "records.h"

namespace velkor::monitor {

class metrics {
 public:
  // A result the monitor has stored.
  void record(const result_row &r);
  // A result it could not store.
  void count_store_failure();
  // The database's state, as of the last run: its size, its oldest run,
  // the results that wait for it and those dropped while they waited.
  struct store_state {
    std::int64_t bytes = 0;
    std::optional<std::int64_t> oldest_run_ms;
    std::size_t waiting = 0;
    long dropped = 0;
  };
  void set_store_state(const store_state &s);
  store_state store() const;
  // Each rule and target the alerts judge, and whether it fires.
  void set_alerts(std::vector<alert_state> states);
  // A notice a receiver had, or one that could not be delivered (or was
  // dropped).
  void count_notification(bool delivered);
  // The text exposition format.
  std::string exposition(const std::string &version) const;

  // What the monitor knows of one target, as of its last run.
  struct last_figures {
    result_row success;  // the last successful run, if there was one
    std::int64_t last_run_ms = 0;
    std::int64_t last_success_ms = 0;
    std::int64_t duration_ms = 0;
    bool up = false;
  };

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, last_figures> last_;  // (target, kind)
  std::map<std::tuple<std::string, std::string, std::string>, long> runs_;  // + result
  std::map<std::tuple<std::string, std::string, std::string>, double> bytes_;  // + direction
  // every probe round trip since the start, by (target, kind, load): the
  // latency summary's _sum (seconds) and _count
  std::map<std::tuple<std::string, std::string, std::string>, std::pair<std::int64_t, long>> round_trips_;  // µs, samples
  long store_failures_ = 0;
  store_state store_;
  std::vector<alert_state> alerts_;
  long notifications_sent_ = 0;
  long notifications_failed_ = 0;
};

// A label value as the exposition format wants it.
std::string escaped_label(const std::string &value);

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_METRICS_H
