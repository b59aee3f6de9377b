// What the monitor's HTTP side answers: /metrics, /api/targets,
// /api/results (series for charts), /api/runs (the stored runs, as
// `velkor history` lists them), /api/summary, /api/alerts and the dashboard with its
// assets. Every
// value from the database reaches the page through JSON, never as markup.
#ifndef VELKOR_MONITOR_WEB_H
#define VELKOR_MONITOR_WEB_H

#include <cstddef>
#include <string>

#include "http/http.h"
#include "metrics.h"
#include "alerts/alert_engine.h"
#include "alerts/rules.h"
#include "store/store.h"

namespace velkor::monitor {

// The most points of a series /api/results sends.
constexpr std::size_t kMaxPointsPerSeries = 2000;
// The most alerts /api/alerts lists.
constexpr int kMaxAlerts = 500;

// What the routes read; each part may be used from several threads (the
// store and the metrics take turns of their own).
struct web_site {
  store &reader;
  metrics &exposed;
  std::string version;
  // Chart.js as Debian ships it, read once; none or empty: the page shows
  // the table only
  std::shared_ptr<const std::string> chart_js;
  std::vector<alert_rule> rules;  // the monitor's, for the thresholds the charts draw
};

// Every route. quick_route answers those that need neither the store nor
// much time (the page's files, /metrics), nullopt for the others.
http_response route(web_site &site, const http_request &request);
std::optional<http_response> quick_route(web_site &site, const http_request &request);

// /api/alerts' body: the alerts firing and those of the last 7 days (or
// since), and the rules with their thresholds.
std::string alerts_page_json(const std::vector<alert> &alerts, const std::vector<alert_rule> &rules);

// /api/summary's body: each target's state ("ok"; "degraded" while an
// alert fires for it, with those alerts; "failing" while its runs fail),
// last run and 24-hour medians.
std::string summary_json(const std::vector<target_summary> &targets,
                         const std::vector<alert> &firing);

// Where Debian's libjs-chart.js puts its browser build.
constexpr const char *kChartJsPath = "/usr/share/javascript/chart.js/chart.min.js";

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_WEB_H
