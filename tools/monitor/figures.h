// The figures of a stored run, each once: its name, unit and results
// column, how a run yields it, how it is shown and what may watch it.
// The alert rules, /metrics, history's formats, the summaries and the
// dashboard (through /api/figures) all read this table, so a new figure is
// one row here.
#ifndef VELKOR_MONITOR_FIGURES_H
#define VELKOR_MONITOR_FIGURES_H

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "records.h"

namespace velkor::monitor {

// A row of the table names its fields (designated initializers); what a
// row leaves out is none: nullptr, false.
struct run_figure {
  const char *name = nullptr;   // as rules and the dashboard name it: "ping", "download_latency"
  const char *unit = nullptr;   // as it is shown and as a rule takes it: "ms", "Mbit/s", "%", "RPM"
  const char *label = nullptr;  // a summary's heading: "ping", "under load"
  // its results column, which is also its member in the library's
  // snapshot or in history's "loaded"; nullptr for a figure derived from others
  const char *column = nullptr;
  // where history's JSON row holds it, dotted: "ping_ms",
  // "loaded.download.median_ms"; nullptr: it holds the parts only
  const char *member = nullptr;
  // the dashboard chart it is drawn on, by its axis title: "Mbit/s", "ms",
  // "ms under load"; nullptr: none
  const char *chart = nullptr;
  int decimals = 0;  // as history's table, the log and the dashboard show it
  bool probed = false;   // measured by the latency probes, not by the transfers
  bool summarized = false;  // one of the figures a target's summary shows
  // its part of an alert's name ("DownloadLatency"); nullptr: no rule watches it
  const char *alert_title = nullptr;
  // a share from 0 to 100, which no threshold goes beyond
  bool share = false;
  // a count (RPM), whose unit a rule may leave out
  bool count = false;
  // its Prometheus gauge of the last successful run, in base units;
  // nullptr: /metrics shows it otherwise, or not at all
  const char *metric = nullptr;
  double (*in_base_units)(double) = nullptr;
  const char *metric_help = nullptr;
  // a label the gauge carries besides the target's, and its value for a run
  const char *metric_label = nullptr;
  std::string (*label_of)(const result_row &) = nullptr;
  std::optional<double> (*of)(const result_row &) = nullptr;
  void (*set)(result_row &, double) = nullptr;  // nullptr: derived, never stored
  // where it reads 0, the most it may be, 95 % sure, for what it was counted
  // over (loss: none of N segments resent); nullptr: a 0 is exact
  std::optional<double> (*bound)(const result_row &) = nullptr;
  // the one drawn as the trend line on a target's card
  bool trend = false;
};

// Every figure, in the order summaries and tables show them.
std::span<const run_figure> run_figures();
// The figures the transfers measure, the probes' apart, in the order
// history gives them: ping, jitter, download, upload. Their columns are
// also the library snapshot's members.
const std::vector<const run_figure *> &transfer_figures();
// nullptr for a name that is none.
const run_figure *run_figure_named(std::string_view name);

// What a run's connections moved each way, as the library's result says
// (its "bytes"), failed runs' too; nullopt for a run stored before it was
// counted.
struct run_bytes {
  double sent = 0, received = 0;
};
std::optional<run_bytes> bytes_of_run(const result_row &r);

// What else an internet run's stored result says of it: the server it
// measured (of several, the one chosen), the address family and the
// address it reached; empty where it does not say.
struct run_route {
  std::string server, family, address;
};
run_route route_of_run(const result_row &r);

// The table as /api/figures gives it to the dashboard.
std::string figures_json();

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_FIGURES_H
