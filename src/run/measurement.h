// What one measurement yields, as values, and its JSON: the object
// velkor_measure_json() gives and every host prints. One rule for what was
// not measured: a figure the run makes but did not measure is null, and
// so is one it does not make.
#ifndef VELKOR_RUN_MEASUREMENT_H
#define VELKOR_RUN_MEASUREMENT_H

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/byte_meter.h"
#include "run/responsiveness.h"
#include "velkor.h"
#include "velkor.hpp"

namespace velkor::run {

// The result's layout; raised when a member changes meaning or goes away,
// never for one added.
constexpr int kResultSchema = 1;

// Why a figure is missing from a result.
using failures = std::map<figure, std::string>;

// "download failed: TEXT; upload failed: TEXT"
std::string joined(const failures &failed);

// One of several servers an internet measurement chose among: its idle
// latency, or why it was skipped.
struct candidate {
  std::string url;
  std::optional<double> ping_ms;  // the median of its requests, for one that passed its check
  std::string error;              // for one that did not
  int code = VELKOR_OK;
};

struct measurement {
  const char *test = nullptr;  // "internet" or "lan"; null when the kind asked for is unknown
  std::string server;          // the base URL or HOST:PORT, as given; empty for none
  unsigned figures = 0;        // those the run makes: kLan, kInternet
  unsigned measured = 0;       // of those, the ones it measured
  double ping_ms = 0, jitter_ms = 0, download_mbps = 0, upload_mbps = 0;
  std::int64_t duration_ms = 0;
  failures failed;             // of those, the ones that failed, and why
  std::string phase = "idle";  // "complete", or where it failed or was cut short
  bool cut_short = false;      // by a cancel: the phase's figures are neither measured nor failed
  std::string error;           // empty for a complete run
  int code = VELKOR_OK;        // the error's
  std::optional<loaded_latency> loaded;  // with probes
  std::string proxy;           // internet: the proxy that carried it, credentials left out
  std::string proxy_variable;  // and the variable it came from
  std::string unsettled;       // the path did not settle before idle: what to tell the user
  std::string drained;         // it settled once the process's last test's queue had gone: said so
  std::optional<rpm_outcome> responsiveness;  // the responsiveness test's
  std::string family;          // internet: "4" or "6", the family of the address it reached
  std::string address;         // and that address (a proxy's, where one carried it)
  std::vector<candidate> servers;  // internet: the servers it chose among, when several
  // what its connections moved each way, by the phase each closed in
  std::vector<std::pair<std::string, core::moved_bytes>> bytes;

  void set(figure f, double value);
  bool complete() const { return error.empty() && code == VELKOR_OK; }
  // Ends it as failed: its code and text, the first failure's if it has none.
  void fail(int with_code, std::string why);
  // Ends it as cut short in the phase it was in: "Cancelled by user".
  void cancel();
};

// A measurement refused before it measured anything.
measurement refused(const char *test, unsigned figures, std::string server, int code,
                    std::string why);

// {"schema":1,"test":"lan","error":TEXT,"error_code":"VELKOR_E_STALLED",
//  "ping_ms":N|null,"download_mbps":..,"upload_mbps":..,"duration_ms":..,
//  "jitter_ms":..,"server":TEXT,"phase":TEXT,"failures":{"download":TEXT},
//  "proxy":URL,"proxy_variable":NAME,"unsettled":TEXT,"drained":TEXT,
//  "loaded":{...}}; error, error_code and failures only for a run that
// failed or was cancelled, the others after failures only when there is one.
std::string result_json(const measurement &m);

}  // namespace velkor::run

#endif  // VELKOR_RUN_MEASUREMENT_H
