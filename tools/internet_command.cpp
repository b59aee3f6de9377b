// The internet command: one measurement through the library, with a live
// progress line, or every progress event as a JSON line.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <algorithm>
#include <string>
#include <vector>

#include "address.h"
#include "handlers.h"
#include "json.h"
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

// What the servers a run chose among were: each with its idle latency, or
// why it was skipped; the chosen one marked.
void print_servers(const common::json_value &all, const std::string &chosen) {
  const common::json_value *servers = all.find("servers");
  if (!servers || servers->kind != common::json_value::array) return;
  for (const common::json_value &s : servers->items) {
    const common::json_value *url = s.find("url");
    const common::json_value *ms = s.find("ping_ms");
    const common::json_value *error = s.find("error");
    if (!url || url->kind != common::json_value::string) continue;
    std::string line = "  server     " + common::printable(url->text);
    if (ms && ms->kind == common::json_value::number) {
      char text[32];
      std::snprintf(text, sizeof text, " %.3f ms", ms->num);
      line += text;
    }
    if (error && error->kind == common::json_value::string) line += " skipped: " + common::printable(error->text);
    if (url->text == chosen) line += " (nearest, measured)";
    std::printf("%s\n", line.c_str());
  }
}

struct family_run {
  std::string family;  // "" for either, "4", "6"
  common::measured_run r;
  int status = 0;
};

// One measurement through the library against the base URLs, nearest first.
common::measured_run measure_internet(const options &o, const std::vector<std::string> &bases,
                                      const std::string &family, reporter &out) {
  velkor_options run;
  velkor_options_init(&run);
  std::vector<const char *> urls;
  for (const std::string &b : bases) urls.push_back(b.c_str());
  urls.push_back(nullptr);
  if (bases.size() == 1) {
    run.url = bases[0].c_str();
  } else {
    run.urls = urls.data();
  }
  run.family = family.empty() ? nullptr : family.c_str();
  run.probes = o.no_loaded ? 0 : 1;
  progress_view view{out, bases[0], o.events, std::nullopt};
  velkor_measure(&run, show, &view);
  common::measured_run r = common::read_result(velkor_measure_json(), common::kInternet);
  // libcurl's reading of the URL, past the rule checked above
  if (r.code == VELKOR_E_INVALID) throw usage_error("internet: " + r.error);
  return r;
}

// The two families side by side: what IPv6 gives against IPv4.
void print_difference(const common::measured_run &v4, const common::measured_run &v6) {
  if (!v4.complete() || !v6.complete()) return;
  std::printf("IPv6 against IPv4: ping %+.3f ms, download %+.2f Mbit/s, upload %+.2f Mbit/s\n",
              v6.number("ping_ms") - v4.number("ping_ms"),
              v6.number("download_mbps") - v4.number("download_mbps"),
              v6.number("upload_mbps") - v4.number("upload_mbps"));
}

}  // namespace

// The endpoints are checked first: a base URL that is not a speed-test
// server is refused before any measurement traffic is sent. Several base
// URLs: the nearest is measured. --family both: once over each.
int cmd_internet(const options &o, reporter &out) {
  std::vector<std::string> bases;
  for (const std::string &operand : o.operands) {
    std::string why;
    const std::optional<std::string> parsed = velkor::base_url(operand, &why);
    if (!parsed) throw usage_error("internet: " + why);
    bases.push_back(*parsed);
  }
  if (o.family != "" && o.family != "4" && o.family != "6" && o.family != "both") {
    throw usage_error("internet: --family takes 4, 6 or both, not '" + o.family + "'");
  }
  if (o.family == "both" && o.events) throw usage_error("internet: --events takes one family, not both");
  if (o.events) out.quiet();  // the events are lines of their own
  if (o.no_proxy) common::forget_proxy_environment();
  cancel_on_signal();
  std::vector<family_run> runs;
  for (const char *family : o.family == "both" ? std::vector<const char *>{"4", "6"}
                                                : std::vector<const char *>{o.family.c_str()}) {
    runs.push_back({family, measure_internet(o, bases, family, out)});
    if (runs.back().r.cut_short || interrupted()) break;
  }
  if (o.family == "both" && o.json) {
    // both results, by family
    if (interrupted()) return out.interrupted();  // its own object, with what stopped it
    out.clear_status();
    std::string text = "{";
    for (const family_run &f : runs) {
      if (text.size() > 1) text += ',';
      text += "\"" + f.family + "\":" + common::json_text(f.r.all);
    }
    std::printf("%s}\n", text.c_str());
    for (const family_run &f : runs) {
      // each result says its own error; stderr says the first
      if (!f.r.complete()) {
        std::fprintf(stderr, "velkor: IPv%s: %s\n", f.family.c_str(), f.r.error.c_str());
        return kExitFailed;
      }
    }
    return 0;
  }
  int status = 0;
  for (family_run &f : runs) {
    const common::measured_run &r = f.r;
    const std::string &base = r.text("server").empty() ? bases[0] : r.text("server");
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
    const std::string over = f.family.empty() ? "" : " over IPv" + f.family;
    f.status = out.finish("velkor internet: " + base + over, r);
    if (!o.json && !r.cut_short) {
      if (bases.size() > 1) print_servers(r.all, base);
      const std::string address = r.text("address");
      if (!address.empty() && r.complete()) {
        std::printf("  address    %s (IPv%s)\n", address.c_str(), r.text("family").c_str());
      }
      if (r.loaded) print_loaded(*r.loaded);
    }
    status = std::max(status, f.status);
  }
  if (runs.size() == 2 && !o.json) print_difference(runs[0].r, runs[1].r);
  return status;
}

}  // namespace velkor::tool
