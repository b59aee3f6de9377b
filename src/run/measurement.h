// What one measurement yields, and its JSON: the object velkor_measure_json()
// gives and the velkor command prints.
#ifndef VELKOR_RUN_MEASUREMENT_H
#define VELKOR_RUN_MEASUREMENT_H

#include <optional>
#include <string>

#include "probes.h"
#include "snapshot.h"
#include "velkor.h"

namespace velkor::run {

// The result's layout; raised when a member changes meaning or goes away,
// never for one added.
constexpr int kResultSchema = 1;

struct measurement {
  const char *test = "";  // "internet" or "lan"
  run_progress progress;  // what the run makes and measured, and where it ended
  std::string error;      // empty for a complete run
  int code = VELKOR_OK;   // the error's
  std::string record;     // the result record's JSON at the end
  std::optional<loaded_latency> loaded;  // with probes
  std::string proxy;      // internet: the proxy that carried it, credentials left out
  std::string proxy_variable;  // and the variable it came from
  std::string unsettled;  // the path did not settle before idle: what to tell the user
};

// {"schema":1,"test":"lan","error":TEXT,"error_code":"VELKOR_E_STALLED",
//  ...the record's members, null for each figure not measured...,
//  "failures":{"download":TEXT},"proxy":URL,"proxy_variable":NAME,
//  "unsettled":TEXT,"loaded":{...}|null}; error, error_code and failures
// only for a run that failed or was cancelled, proxy and unsettled only
// when there is one.
std::string result_json(const measurement &m);

}  // namespace velkor::run

#endif  // VELKOR_RUN_MEASUREMENT_H
