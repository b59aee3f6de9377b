// What the monitor's HTTP side answers: /metrics, /api/targets,
// /api/results and the dashboard with its two scripts. Every value from
// the database reaches the page through JSON, never as markup.
#ifndef VELKOR_MONITOR_WEB_H
#define VELKOR_MONITOR_WEB_H

#include <cstddef>
#include <string>
#include <vector>

#include "http.h"
#include "metrics.h"
#include "store.h"

namespace velkor::monitor {

// The most points of a series /api/results sends.
constexpr std::size_t kMaxPointsPerSeries = 2000;

// At most max_points rows per target, newest first: beyond that, the
// successes of each time bucket are averaged into one row; failures are
// kept as they are, so none is lost from sight.
std::vector<result_row> downsampled(const std::vector<result_row> &newest_first,
                                    std::size_t max_points);

struct web_site {
  store &reader;      // used on the HTTP thread only
  metrics &figures;
  std::string version;
  std::string chart_js;  // Chart.js as Debian ships it; empty: the page shows the table only
};

http_response answer(web_site &site, const http_request &request);

// Where Debian's node-chart.js (libjs-chart.js) puts its browser build.
constexpr const char *kChartJsPath = "/usr/share/javascript/chart.js/chart.min.js";

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_WEB_H
