// A measurement's result as the hosts read it from the library: its
// figures by name, what was measured, what failed and why, and where the
// run ended, for a summary, a stored row or a JSON line.
#ifndef VELKOR_TOOLS_COMMON_RESULT_H
#define VELKOR_TOOLS_COMMON_RESULT_H

#include <map>
#include <optional>
#include <string>

#include "json.h"
#include "latency.h"
#include "velkor.hpp"

namespace velkor::common {

using velkor::figure;
using velkor::figures_of_phase;
using velkor::kDownload;
using velkor::kDuration;
using velkor::kFigures;
using velkor::kInternet;
using velkor::kJitter;
using velkor::kLan;
using velkor::kPing;
using velkor::kUpload;
using velkor::member_of;
using velkor::name_of;

// What the library's ping is, for a run of these figures: the internet
// test's the mean of ten requests on one connection; the LAN test's a new
// connection and a one-byte exchange each, two round trips. Where probes
// ran, the hosts lead with the idle probes' median, one round trip, and
// name the ping by this.
const char *what_ping_is(unsigned figures);

// Why a figure is missing from a result.
using failures = std::map<figure, std::string>;

struct measured_run {
  json_value all;         // the library's object, as it wrote it
  unsigned figures = 0;   // those the run makes: kLan, kInternet, kDownload | kDuration...
  unsigned measured = 0;  // of those, the ones it measured
  failures failed;        // of those, the ones that failed, and why
  std::string phase;      // "complete", or the phase it failed or was cut short in
  bool cut_short = false;  // cancelled: the phase's figures are neither measured nor failed
  std::string error;       // empty for a complete run
  int code = 0;            // the error's, as velkor_error_name() names it
  std::optional<loaded_latency> loaded;
  std::string proxy, proxy_variable;  // the proxy that carried an internet run
  std::string unsettled;   // the path did not settle before idle: what to tell the user
  std::string drained;     // it waited for the queue the process's last test left: said so

  bool complete() const { return error.empty() && code == 0; }
  // A figure's value; 0 for one not measured.
  double number(const std::string &member) const;
  // A string member, printable: no control characters.
  std::string text(const std::string &member) const;
};

// velkor_measure_json()'s text for a run of these figures.
measured_run read_result(const std::string &json, unsigned figures);

// Why velkor_start_server(port) failed, in words, from its code: "cannot
// start the LAN test server: port 5203 is in use".
std::string why_server_failed(int port);

}  // namespace velkor::common

#endif  // VELKOR_TOOLS_COMMON_RESULT_H
