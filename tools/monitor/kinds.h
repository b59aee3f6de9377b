// The monitor's kinds of test and their targets: the floor the runner,
// the formats, the routes and the command line stand on. It includes
// nothing of the monitor's rooms.
#ifndef VELKOR_MONITOR_KINDS_H
#define VELKOR_MONITOR_KINDS_H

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
  // internet: several servers for the one target, the first in url; each
  // run measures the nearest, or with rotate the next in turn
  std::vector<std::string> urls;
  bool rotate = false;
  mutable std::size_t next = 0;  // with rotate: the server the next run measures
  std::string family;            // internet: "4" or "6" alone; empty for either
  // as stored: the URL (several, a space between), or HOST:PORT
  std::string name() const;
};

// What a run needs besides its target.
struct run_context {
  int lan_duration_ms = 0;  // 0: the library's own
  bool probes = true;
  const std::atomic<bool> &stop;
  const std::function<void(const std::string &)> &note;
  bool answered_before = false;  // the target has answered as a velkor server
};

// A kind of test the monitor runs, one row: its name (as stored, and as
// the database's schema admits it), its flag ("--" + name) with what names
// a target and its help, how a target is read, the figures it yields and
// how it runs. The monitor's kinds are the rows of test_kinds() (in
// runner.cpp, beside their runs); the command line makes each its flag,
// and the formats, the routes and the summaries read the name and the
// figures. A new kind is a row there and its run.
struct test_kind {
  const char *name;        // "internet", "lan", "responsiveness"
  const char *value_name;  // what names a target: "URL", "HOST[:PORT]"
  const char *help;        // its flag's
  // text as the option took it; nullopt with *why when unusable
  std::optional<target> (*parse)(const std::string &text, int default_port, std::string *why);
  // the record's figures its runs yield (velkor.hpp: kInternet, kLan); the
  // probes' come with every kind
  unsigned figures;
  // fills r's figures, or its error
  void (*run)(const target &t, const run_context &c, result_row &r);

  std::string flag() const { return std::string("--") + name; }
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

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_KINDS_H
