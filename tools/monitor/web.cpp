#include "web.h"

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <map>

#include "output.h"
#include "runner.h"

namespace velkor::monitor {

namespace {

// The page: no inline script or style, which the Content-Security-Policy
// (default-src 'self') would refuse anyway; the data arrives as JSON.
constexpr const char *kPage = R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>velkor monitor</title>
<link rel="stylesheet" href="/dashboard.css">
<script src="/chart.min.js" defer></script>
<script src="/dashboard.js" defer></script>
</head>
<body>
<h1>velkor monitor</h1>
<nav id="ranges">
<button data-range="86400000">24 h</button>
<button data-range="604800000">7 d</button>
<button data-range="2592000000">30 d</button>
<button data-range="0">all</button>
</nav>
<div id="charts"></div>
<h2>Last runs</h2>
<table id="runs">
<thead><tr><th>time (UTC)</th><th>target</th><th>kind</th><th>ping ms</th><th>jitter ms</th>
<th>download Mbit/s</th><th>upload Mbit/s</th><th>result</th></tr></thead>
<tbody></tbody>
</table>
<p id="status"></p>
</body>
</html>
)";

constexpr const char *kStyle = R"(body { font-family: sans-serif; margin: 1.5em; color: #222; }
nav button { margin-right: 0.3em; }
nav button.chosen { font-weight: bold; }
section { margin: 1.5em 0; max-width: 60em; }
canvas { max-height: 16em; }
table { border-collapse: collapse; }
th, td { padding: 0.2em 0.6em; border-bottom: 1px solid #ddd; text-align: right; }
td:nth-child(2), td:nth-child(3), td:last-child,
th:nth-child(2), th:nth-child(3), th:last-child { text-align: left; }
tr.failed td { color: #a00; }
)";

// Every database value is set with textContent or handed to Chart.js as
// data; nothing is parsed as markup.
constexpr const char *kScript = R"("use strict";
let range = 86400000;
const charts = [];

function cell(tag, value) {
  const e = document.createElement(tag);
  e.textContent = value;
  return e;
}

function fixed(v, digits) {
  return v === null || v === undefined ? "" : v.toFixed(digits);
}

function when(ms) {
  return new Date(ms).toISOString().slice(0, 16).replace("T", " ");
}

function showTable(rows) {
  const body = document.querySelector("#runs tbody");
  body.replaceChildren();
  for (const r of rows) {
    const tr = document.createElement("tr");
    if (!r.ok) tr.className = "failed";
    for (const v of [r.time, r.target, r.kind, fixed(r.ping_ms, 3), fixed(r.jitter_ms, 3),
                     fixed(r.download_mbps, 2), fixed(r.upload_mbps, 2),
                     r.ok ? "ok" : "failed: " + r.error]) {
      tr.appendChild(cell("td", v));
    }
    body.appendChild(tr);
  }
}

const colours = {download: "#1f77b4", upload: "#2ca02c", ping: "#ff7f0e", jitter: "#9467bd"};

function chart(canvas, series, failed, unit) {
  const datasets = series.map(([label, points]) => ({label, data: points, pointRadius: 2,
                                                     borderColor: colours[label],
                                                     backgroundColor: colours[label]}));
  datasets.push({label: "failed", data: failed, showLine: false, pointStyle: "crossRot",
                 pointRadius: 7, borderColor: "#a00", backgroundColor: "#a00"});
  return new Chart(canvas, {
    type: "line",
    data: {datasets},
    options: {
      animation: false,
      scales: {x: {type: "linear", ticks: {callback: when}}, y: {beginAtZero: true,
               title: {display: true, text: unit}}},
      plugins: {tooltip: {callbacks: {
        title: items => items.length ? when(items[0].parsed.x) : "",
        label: item => item.raw.error !== undefined ? "failed: " + item.raw.error
                                                   : item.dataset.label + ": " + item.parsed.y}}}
    }
  });
}

function showCharts(targets, rows) {
  const box = document.getElementById("charts");
  charts.splice(0).forEach(c => c.destroy());
  box.replaceChildren();
  if (typeof Chart === "undefined") {
    box.appendChild(cell("p", "The charts need Chart.js (Debian's node-chart.js); the table has the runs."));
    return;
  }
  for (const target of targets) {
    const mine = rows.filter(r => r.target === target).reverse();
    const ok = mine.filter(r => r.ok);
    const failed = mine.filter(r => !r.ok).map(r => ({x: r.started_ms, y: 0, error: r.error}));
    const section = document.createElement("section");
    section.appendChild(cell("h2", target));
    const rates = document.createElement("canvas");
    const latency = document.createElement("canvas");
    section.append(rates, latency);
    box.appendChild(section);
    const points = key => ok.filter(r => r[key] !== null).map(r => ({x: r.started_ms, y: r[key]}));
    charts.push(chart(rates, [["download", points("download_mbps")], ["upload", points("upload_mbps")]],
                      failed, "Mbit/s"));
    charts.push(chart(latency, [["ping", points("ping_ms")], ["jitter", points("jitter_ms")]],
                      failed, "ms"));
  }
}

async function load() {
  try {
    const since = range ? Date.now() - range : 0;
    const [targets, rows] = await Promise.all([
      fetch("/api/targets").then(r => r.json()),
      fetch("/api/results?since=" + since).then(r => r.json())]);
    showTable(rows.slice(0, 50));
    showCharts(targets, rows);
    document.getElementById("status").textContent = "updated " + new Date().toISOString();
  } catch (e) {
    document.getElementById("status").textContent = "could not load the results: " + e;
  }
}

for (const b of document.querySelectorAll("#ranges button")) {
  b.addEventListener("click", () => {
    range = Number(b.dataset.range);
    document.querySelectorAll("#ranges button").forEach(x => x.classList.toggle("chosen", x === b));
    load();
  });
}
document.querySelector("#ranges button").classList.add("chosen");
load();
setInterval(load, 60000);
)";

// The figures a bucket averages.
constexpr std::optional<double> result_row::*kFigures[] = {
    &result_row::ping_ms, &result_row::jitter_ms, &result_row::download_mbps,
    &result_row::upload_mbps};

http_response json(std::string body) {
  return {200, "application/json", std::move(body)};
}

http_response not_found() { return {404, "text/plain; charset=utf-8", "not found\n"}; }

std::optional<std::int64_t> time_argument(const std::map<std::string, std::string> &q,
                                          const char *name) {
  auto it = q.find(name);
  if (it == q.end() || it->second.empty()) return std::nullopt;
  char *end = nullptr;
  long long ms = std::strtoll(it->second.c_str(), &end, 10);
  if (*end == '\0') return ms;
  return since_ms(it->second, unix_now_ms());  // 24h, 7d, 2026-12-01
}

http_response results(web_site &site, const http_request &request) {
  result_query q;
  auto t = request.query.find("target");
  if (t != request.query.end()) q.target = t->second;
  q.since_ms = time_argument(request.query, "since");
  q.until_ms = time_argument(request.query, "until");
  int limit = 0;
  auto l = request.query.find("limit");
  if (l != request.query.end()) limit = std::atoi(l->second.c_str());
  // each series from the runs or their rollups, whichever fits the points
  std::vector<result_row> rows;
  std::vector<std::string> targets =
      q.target.empty() ? site.reader.targets() : std::vector<std::string>{q.target};
  for (const std::string &target : targets) {
    std::vector<result_row> one =
        site.reader.series(target, q.since_ms, q.until_ms, kMaxPointsPerSeries);
    rows.insert(rows.end(), std::make_move_iterator(one.begin()), std::make_move_iterator(one.end()));
  }
  rows = downsampled(rows, kMaxPointsPerSeries);
  if (limit > 0 && rows.size() > static_cast<std::size_t>(limit)) rows.resize(static_cast<std::size_t>(limit));
  return json(history_json(rows));
}

}  // namespace

std::vector<result_row> downsampled(const std::vector<result_row> &newest_first,
                                    std::size_t max_points) {
  std::map<std::string, std::vector<const result_row *>> series;
  for (const result_row &r : newest_first) series[r.target].push_back(&r);
  std::vector<result_row> out;
  for (auto &[target, rows] : series) {
    if (rows.size() <= max_points) {
      for (const result_row *r : rows) out.push_back(*r);
      continue;
    }
    const std::int64_t newest = rows.front()->started_ms;
    const std::int64_t span = std::max<std::int64_t>(1, newest - rows.back()->started_ms + 1);
    const std::int64_t width = (span + static_cast<std::int64_t>(max_points) - 1) /
                               static_cast<std::int64_t>(max_points);
    // a bucket's successes become their mean, at the bucket's newest time
    struct bucket {
      result_row mean;
      int n = 0;
      int with[4] = {0, 0, 0, 0};
    };
    std::map<std::int64_t, bucket> buckets;
    for (const result_row *r : rows) {
      if (!r->ok()) {
        out.push_back(*r);
        continue;
      }
      bucket &b = buckets[(newest - r->started_ms) / width];
      if (b.n++ == 0) {
        b.mean = *r;
        b.mean.ping_ms = b.mean.jitter_ms = b.mean.download_mbps = b.mean.upload_mbps = 0.0;
        b.mean.snapshot.clear();
      }
      for (int i = 0; i < 4; ++i) {
        if (r->*kFigures[i]) {
          *(b.mean.*kFigures[i]) += *(r->*kFigures[i]);
          ++b.with[i];
        }
      }
    }
    for (auto &[index, b] : buckets) {
      for (int i = 0; i < 4; ++i) {
        if (b.with[i] > 0) {
          *(b.mean.*kFigures[i]) /= b.with[i];
        } else {
          b.mean.*kFigures[i] = std::nullopt;
        }
      }
      out.push_back(b.mean);
    }
  }
  std::sort(out.begin(), out.end(),
            [](const result_row &a, const result_row &b) { return a.started_ms > b.started_ms; });
  return out;
}

http_response answer(web_site &site, const http_request &request) {
  const std::string &path = request.path;
  if (path == "/" || path == "/index.html") return {200, "text/html; charset=utf-8", kPage};
  if (path == "/dashboard.js") return {200, "text/javascript; charset=utf-8", kScript};
  if (path == "/dashboard.css") return {200, "text/css; charset=utf-8", kStyle};
  if (path == "/chart.min.js") {
    if (site.chart_js.empty()) return not_found();
    return {200, "text/javascript; charset=utf-8", site.chart_js};
  }
  if (path == "/metrics") {
    return {200, "text/plain; version=0.0.4; charset=utf-8", site.figures.exposition(site.version)};
  }
  if (path == "/api/targets") {
    std::string body = "[";
    for (const std::string &t : site.reader.targets()) {
      if (body.size() > 1) body += ",";
      body += tool::json_quoted(t);
    }
    return json(body + "]\n");
  }
  if (path == "/api/results") return results(site, request);
  return not_found();
}

}  // namespace velkor::monitor
