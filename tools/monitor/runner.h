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

#include "records.h"
#include "velkor.hpp"

namespace velkor::monitor {

struct test_kind;

struct target {
  const test_kind *kind = nullptr;
  std::string url;   // internet: the base URL, without trailing slashes
  std::string host;  // lan
  int port = 0;      // lan
  std::string name() const;  // as stored: the URL, or HOST:PORT
};

// What a run needs besides its target.
struct run_context {
  int lan_duration_ms = 0;  // 0: the library's own
  bool probes = true;
  const std::atomic<bool> &stop;
  const std::function<void(const std::string &)> &note;
  bool answered_before = false;  // the target has answered as a velkor server
};

// A kind of test the monitor runs: its name (as stored, and as the
// database's schema admits it), the option that names its targets, how a
// target is read, the figures it yields and how it runs. The monitor's
// kinds are the rows of test_kinds(); a new kind is a row there and its
// run.
struct test_kind {
  const char *name;  // "internet", "lan", "responsiveness"
  const char *flag;  // "--internet", "--lan", "--responsiveness"
  // text as the option took it; nullopt with *why when unusable
  std::optional<target> (*parse)(const std::string &text, int default_port, std::string *why);
  // the record's figures its runs yield (velkor.hpp: kInternet, kLan); the
  // probes' come with every kind
  unsigned figures;
  // fills r's figures, or its error
  void (*run)(const target &t, const run_context &c, result_row &r);

  // by the figure's name: "ping", "jitter", "download"...
  bool yields(std::string_view figure) const {
    for (velkor::figure f : velkor::kFigures) {
      if ((figures & f) && figure == velkor::name_of(f)) return true;
    }
    return false;
  }
};
const std::vector<test_kind> &test_kinds();
const test_kind *kind_named(const std::string &name);  // nullptr for none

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
