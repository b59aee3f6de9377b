// What the monitor runs: its targets, as the command line names them, and
// one test of one target through the library, turned into a result row.
#ifndef VELKOR_MONITOR_RUNNER_H
#define VELKOR_MONITOR_RUNNER_H

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kinds.h"
#include "records.h"

namespace velkor::monitor {

// The targets' names, as stored, in their order.
std::vector<std::string> names_of(const std::vector<target> &targets);

// "http://HOST:8080" or "HOST[:PORT]"; nullopt with *why set when unusable.
std::optional<target> internet_target(const std::string &text, std::string *why);
std::optional<target> lan_target(const std::string &text, int default_port, std::string *why);

// Which of known (names as stored) a name as a user writes it may mean:
// the stored name itself, a LAN host with default_port's port left out, or
// a base URL with a trailing slash; failing those, a LAN host without its
// port means each of its stored ports.
std::vector<std::string> known_targets(const std::string &given, const std::vector<std::string> &known,
                                       int default_port);
// The one target known_targets finds; nullopt for none or several.
std::optional<std::string> known_target(const std::string &given,
                                        const std::vector<std::string> &known, int default_port);

// Runs one test; a failure is a row with its error. stop is the monitor's
// signal: a run it cut short is not a result (nullopt). note hears what
// the monitor should tell its user, such as a proxy that carries the run.
// With probes, latency idle and under load is measured beside the run.
// answered_before: the target has answered as a velkor server in an
// earlier run, so that one that now takes connections and says nothing is
// named as a server that stopped answering, not as no velkor server.
std::optional<result_row> run_once(const target &t, int lan_duration_ms, bool probes,
                                   const std::atomic<bool> &stop,
                                   const std::function<void(const std::string &)> &note,
                                   bool answered_before = false);

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_RUNNER_H
