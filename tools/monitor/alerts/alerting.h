// The monitor's alerting as one piece: the rules judge each stored run,
// what fires or resolves is stored, logged, counted in the metrics and
// handed to the receivers' threads. At start it takes up what was firing
// and what the receivers are still owed.
#ifndef VELKOR_MONITOR_ALERTING_H
#define VELKOR_MONITOR_ALERTING_H

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "alerts/alert_engine.h"
#include "metrics.h"
#include "alerts/notify.h"
#include "store/store.h"

namespace velkor::monitor {

class alerting {
 public:
  // db is the monitor's writer, shared with the receivers' threads; log
  // hears each line for the monitor's log, from any thread.
  // targets are the names of those the monitor runs.
  alerting(std::vector<alert_rule> rules, const std::vector<std::string> &targets,
           std::vector<receiver_config> receivers, store &db, metrics &exposed, std::string version,
           std::function<void(const std::string &)> log);

  // A run the monitor has just stored (or tried to).
  void observe(const result_row &run);

 private:
  void changed(alert a);

  alert_engine engine_;
  store &db_;
  metrics &exposed_;
  std::function<void(const std::string &)> log_;
  std::int64_t unstored_ = 0;  // ids for alerts the store refused, counted down from -1
  std::unique_ptr<notifier> notifier_;
};

// The host's name, as notices name their sender.
std::string monitor_host_name();

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_ALERTING_H
