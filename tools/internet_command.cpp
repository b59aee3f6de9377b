// The internet command: the endpoint check, then the library's run with a
// live progress line, or every progress event as a JSON line.
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

#include "endpoints.h"
#include "internet_run.h"
#include "handlers.h"
#include "json.h"
#include "measure.h"
#include "probes.h"
#include "signals.h"
#include "velkor.h"

namespace velkor::tool {

namespace {

// A progress event: a JSON line with --events, else the status line.
void show(reporter &out, bool print_events, const host::internet_event &e) {
  if (print_events) {
    std::printf("{\"phase\":\"%s\",\"percent\":%d,\"value\":%.6f,\"t\":%.3f}\n", e.phase,
                e.percent, e.value, e.seconds);
    std::fflush(stdout);
  }
  const char *unit = std::strcmp(e.phase, "ping") == 0 ? "ms" : "Mbit/s";
  out.status("%-9s %3d%%  %10.2f %s", e.phase, e.percent, e.value, unit);
}

}  // namespace

// The endpoints are checked first: a base URL that is not a speed-test
// server is refused before any measurement traffic is sent.
int cmd_internet(const options &o, reporter &out) {
  std::string why;
  const std::optional<std::string> parsed = host::base_url(o.operands[0], &why);
  if (!parsed) throw usage_error("internet: " + why);
  const std::string &base = *parsed;
  if (o.events) out.quiet();  // the events are lines of their own
  if (o.no_proxy) host::forget_proxy_environment();
  cancel_on_signal();
  velkor_init();
  out.status("checking %s/empty and %s/garbage...", base.c_str(), base.c_str());
  host::endpoint_check check = host::check_endpoints(base, stop_signal().happened);
  if (!check.proxy.empty()) {
    out.note("the run goes through the proxy " + check.proxy + " (from " + check.proxy_variable +
             "); --no-proxy goes direct");
    out.add_json_member("\"proxy\":" + host::json_quoted(check.proxy));
  }
  if (check.interrupted) return out.interrupted();
  if (!check.error.empty()) return out.fail(check.error, host::kInternet);

  out.status("waiting for the path to %s to be quiet...", base.c_str());
  host::internet_outcome run = host::run_internet(
      base, [&](const host::internet_event &e) { show(out, o.events, e); }, !o.no_loaded,
      stop_signal().happened);
  if (!run.unsettled.empty()) out.note(run.unsettled);
  if (run.loaded) out.add_json_member("\"loaded\":" + host::loaded_json(*run.loaded));
  if (o.events && !o.json) {
    // the events are the output; the last one carries the result
    if (run.progress.cut_short) return out.interrupted();
    if (!run.error.empty()) return out.fail(run.error, host::kInternet);
    out.clear_status();
    return 0;
  }
  if (run.loaded) out.lead_with(run.loaded->idle.median_ms);
  int status = out.finish("velkor internet: " + base, run.progress, run.snapshot_text,
                          run.progress.cut_short ? "" : run.error);
  if (run.loaded && !o.json && !run.progress.cut_short) print_loaded(*run.loaded);
  return status;
}

}  // namespace velkor::tool
