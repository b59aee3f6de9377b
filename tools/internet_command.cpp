// The internet command: one measurement through the library, with a live
// progress line, or every progress event as a JSON line.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "address.h"
#include "handlers.h"
#include "result.h"
#include "signals.h"
#include "velkor.h"
#include "velkor.hpp"

namespace velkor::tool {

namespace {

// What the progress callback draws: the status line, and with --events
// a JSON line for each of the test's own events, timed from its first.
struct progress_view {
  reporter &out;
  const std::string &base;
  bool print_events;
  std::optional<std::chrono::steady_clock::time_point> start;
};

void show(const char *phase, int percent, double value, void *user) {
  auto &view = *static_cast<progress_view *>(user);
  reporter &out = view.out;
  if (std::strcmp(phase, "check") == 0) {
    out.status("checking %s/empty and %s/garbage...", view.base.c_str(), view.base.c_str());
    return;
  }
  if (std::strcmp(phase, "quiet") == 0) {
    out.show_event(view.base, phase, percent, value);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  if (!view.start) view.start = now;
  if (view.print_events) {
    std::printf("{\"phase\":\"%s\",\"percent\":%d,\"value\":%.6f,\"t\":%.3f}\n", phase, percent,
                value, std::chrono::duration<double>(now - *view.start).count());
    std::fflush(stdout);
  }
  out.show_event(view.base, phase, percent, value);
}

}  // namespace

// The endpoints are checked first: a base URL that is not a speed-test
// server is refused before any measurement traffic is sent.
int cmd_internet(const options &o, reporter &out) {
  std::string why;
  const std::optional<std::string> parsed = velkor::base_url(o.operands[0], &why);
  if (!parsed) throw usage_error("internet: " + why);
  const std::string &base = *parsed;
  if (o.events) out.quiet();  // the events are lines of their own
  if (o.no_proxy) common::forget_proxy_environment();
  cancel_on_signal();
  velkor_options run;
  velkor_options_init(&run);
  run.url = base.c_str();
  run.probes = o.no_loaded ? 0 : 1;
  progress_view view{out, base, o.events, std::nullopt};
  velkor_measure(&run, show, &view);
  common::measured_run r = common::read_result(velkor_measure_json(), common::kInternet);
  // libcurl's reading of the URL, past the rule checked above
  if (r.code == VELKOR_E_INVALID) throw usage_error("internet: " + r.error);
  if (!r.proxy.empty()) {
    out.note("the run goes through the proxy " + r.proxy + " (from " + r.proxy_variable +
             "); --no-proxy goes direct");
  }
  if (!r.unsettled.empty()) out.note(r.unsettled);
  if (!r.drained.empty()) out.note(r.drained);
  if (o.events && !o.json) {
    // the events are the output; the last one carries the result
    if (r.cut_short || interrupted()) return out.interrupted();
    if (!r.complete()) return out.fail(r.error, r.code);
    out.clear_status();
    return 0;
  }
  if (r.loaded) out.lead_with(r.loaded->idle.median_ms);
  int status = out.finish("velkor internet: " + base, r);
  if (r.loaded && !o.json && !r.cut_short) print_loaded(*r.loaded);
  return status;
}

}  // namespace velkor::tool
