#include "web.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <map>

#include "assets.h"
#include "clock.h"
#include "figures.h"
#include "format.h"
#include "grade.h"
#include "json.h"
#include "store/query.h"
#include "kinds.h"
#include "result.h"

namespace velkor::monitor {

namespace {

http_response json(std::string body) {
  return {200, "application/json", std::move(body)};
}

http_response not_found() { return {404, "text/plain; charset=utf-8", "not found\n"}; }

// The type each of the dashboard's files is served with, by its ending.
std::string type_of(std::string_view name) {
  static const std::pair<std::string_view, const char *> types[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".svg", "image/svg+xml"},
  };
  for (const auto &[ending, type] : types) {
    if (name.size() >= ending.size() && name.substr(name.size() - ending.size()) == ending) {
      return type;
    }
  }
  return "application/octet-stream";
}

// The page's files, each in one immutable buffer that every answer shares.
std::optional<http_response> dashboard_file(std::string_view path) {
  static const std::map<std::string, std::shared_ptr<const std::string>, std::less<>> files = [] {
    std::map<std::string, std::shared_ptr<const std::string>, std::less<>> out;
    for (const asset &a : dashboard_assets()) {
      out.emplace(std::string(a.name), std::make_shared<const std::string>(a.body));
    }
    return out;
  }();
  if (path.empty() || path.front() != '/') return std::nullopt;
  if (path == "/") path = "/index.html";
  auto it = files.find(path.substr(1));
  if (it == files.end()) return std::nullopt;
  return http_response{200, type_of(it->first), it->second};
}

// Each target's series from its runs or their rollups, whichever fits.
http_response results(web_site &site, const http_request &request) {
  std::string why;
  std::optional<result_query> q = query_from_parameters(request.query, common::unix_now_ms(), &why);
  if (!q) return {400, "text/plain; charset=utf-8", why + "\n"};
  std::vector<result_row> rows;
  std::vector<std::string> targets =
      q->target.empty() ? site.reader.targets() : std::vector<std::string>{q->target};
  for (const std::string &target : targets) {
    std::vector<result_row> one =
        site.reader.series(target, q->since_ms, q->until_ms, kMaxPointsPerSeries);
    rows.insert(rows.end(), std::make_move_iterator(one.begin()), std::make_move_iterator(one.end()));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const result_row &a, const result_row &b) {
    return a.started_ms > b.started_ms;
  });
  if (rows.size() > static_cast<std::size_t>(q->limit)) rows.resize(static_cast<std::size_t>(q->limit));
  return json(history_json(rows));
}

// The stored runs themselves, as velkor history lists them: no rollups,
// and the count of all that match beside the rows sent.
http_response runs(web_site &site, const http_request &request) {
  std::string why;
  std::optional<result_query> q = query_from_parameters(request.query, common::unix_now_ms(), &why);
  if (!q) return {400, "text/plain; charset=utf-8", why + "\n"};
  http_response r = json(history_json(site.reader.results(*q)));
  r.total_count = std::to_string(site.reader.count(*q));
  return r;
}

http_response targets(web_site &site) {
  std::string body = "[";
  for (const std::string &t : site.reader.targets()) {
    if (body.size() > 1) body += ",";
    body += common::json_quoted(t);
  }
  return json(body + "]\n");
}

// Those firing, and those that ended since ?since= (7 days without it).
http_response alerts(web_site &site, const http_request &request) {
  const std::int64_t now = common::unix_now_ms();
  std::int64_t since = now - kRecentAlertsMs;
  if (auto given = request.query.find("since"); given != request.query.end()) {
    std::optional<std::int64_t> when = parse_when(given->second, now, true);
    if (!when) return {400, "text/plain; charset=utf-8", std::string("since takes ") + kWhenForms + "\n"};
    since = *when;
  }
  return json(alerts_page_json(site.reader.alerts(since, kMaxAlerts), site.rules));
}

}  // namespace

std::string alerts_page_json(const std::vector<alert> &list, const std::vector<alert_rule> &rules) {
  std::string out = "{\"alerts\":" + alerts_json(list) + ",\"rules\":[";
  bool first = true;
  for (const alert_rule &r : rules) {
    if (!first) out += ',';
    first = false;
    out += "{\"rule\":" + common::json_quoted(r.label()) + ",\"target\":" +
           (r.target.empty() ? std::string("null") : common::json_quoted(r.target)) +
           ",\"alertname\":" + common::json_quoted(r.alertname()) +
           ",\"figure\":" + common::json_quoted(r.figure_name()) + ",\"above\":" +
           (r.above ? "true" : "false") + ",\"relative\":" + (r.relative ? "true" : "false") +
           ",\"threshold\":";
    common::append_json_number(out, r.watches_failure() ? std::nullopt
                                                            : std::optional<double>(r.threshold));
    const std::string unit = r.relative ? "%" : r.unit();
    out += ",\"unit\":" + (unit.empty() ? std::string("null") : common::json_quoted(unit)) + "}";
  }
  return out + "]}\n";
}

// What the dashboard shows of a target's figures, by the table's names:
// those its kind yields, their last and usual values, the 7-day medians a
// relative rule would compare with (none while it would wait for more
// runs), and what a last 0 can claim.
std::string summarized_json(const target_summary &t, const test_kind *kind) {
  std::string shown, last, day, week, p10, p90, bound;
  const bool baseline = t.week_runs >= kBaselineRuns;
  for (const run_figure &f : run_figures()) {
    if (!f.summarized || (!f.probed && !(kind && kind->yields(f.name)))) continue;
    const char *sep = shown.empty() ? "" : ",";
    const std::string key = sep + common::json_quoted(f.name) + ":";
    shown += sep + common::json_quoted(f.name);
    last += key;
    common::append_json_number(last, f.of(t.last));
    day += key;
    common::append_json_number(day, f.of(t.day_median));
    p10 += key;
    common::append_json_number(p10, f.of(t.day_p10));
    p90 += key;
    common::append_json_number(p90, f.of(t.day_p90));
    week += key;
    common::append_json_number(week, baseline ? f.of(t.week_median) : std::nullopt);
    if (f.bound) {
      bound += (bound.empty() ? "" : ",") + common::json_quoted(f.name) + ":";
      common::append_json_number(bound, f.bound(t.last));
    }
  }
  return "{\"shown\":[" + shown + "],\"last\":{" + last + "},\"day\":{" + day +
         "},\"day_p10\":{" + p10 + "},\"day_p90\":{" + p90 + "},\"week\":{" + week +
         "},\"bound\":{" + bound + "}}";
}

// The last run's latency under load, graded; null for a run that failed
// or was not probed.
std::string grade_json(const result_row &last) {
  std::optional<bufferbloat_grade> g;
  if (last.ok() && last.loaded) g = grade_of(*last.loaded);
  if (!g) return "null";
  std::string out = "{\"grade\":" + common::json_quoted(g->letter) + ",\"added_ms\":";
  common::append_json_number(out, std::round(g->added_ms * 1000) / 1000);
  return out + "}";
}

std::string summary_json(const std::vector<target_summary> &targets,
                         const std::vector<alert> &firing) {
  std::string out = "[";
  for (const target_summary &t : targets) {
    if (out.size() > 1) out += ',';
    std::vector<alert> its;
    for (const alert &a : firing) {
      if (a.target == t.target) its.push_back(a);
    }
    const char *state = t.failing_since_ms ? "failing" : its.empty() ? "ok" : "degraded";
    const test_kind *kind = kind_named(t.kind);
    out += "{\"target\":" + common::json_quoted(t.target) + ",\"kind\":" + common::json_quoted(t.kind) +
           ",\"jitter\":" + (kind && kind->yields("jitter") ? "true" : "false") +
           ",\"ping_is\":" +
           common::json_quoted(common::what_ping_is(kind && kind->yields("jitter") ? common::kInternet
                                                                              : common::kLan)) +
           ",\"state\":" + common::json_quoted(state) + ",\"firing\":" + alerts_json(its) +
           ",\"last\":";
    append_row_json(out, t.last);
    out += ",\"failing_since_ms\":";
    if (t.failing_since_ms) {
      common::append_json_integer(out, *t.failing_since_ms);
    } else {
      out += "null";
    }
    out += ",\"day\":{\"runs\":";
    common::append_json_integer(out, t.day_runs);
    out += ",\"failures\":";
    common::append_json_integer(out, t.day_failures);
    out += ",\"median\":{";
    for (const run_figure *f : transfer_figures()) {
      out += "\"" + std::string(f->column) + "\":";
      common::append_json_number(out, f->of(t.day_median));
      out += ',';
    }
    out += "\"loaded\":";
    out += t.day_median.loaded ? common::loaded_json(*t.day_median.loaded) : "null";
    out += "}},\"week\":{\"runs\":";
    common::append_json_integer(out, t.week_runs);
    out += ",\"needed\":";
    common::append_json_integer(out, kBaselineRuns);
    out += "},\"figures\":" + summarized_json(t, kind) +
           ",\"responsiveness\":" + grade_json(t.last) + "}";
  }
  return out + "]\n";
}

std::optional<http_response> quick_route(web_site &site, const http_request &request) {
  const std::string &path = request.path;
  if (auto file = dashboard_file(path)) return *file;
  if (path == "/chart.min.js") {
    if (!site.chart_js || site.chart_js->empty()) return not_found();
    return http_response{200, "text/javascript; charset=utf-8", site.chart_js};
  }
  if (path == "/metrics") {
    return http_response{200, "text/plain; version=0.0.4; charset=utf-8",
                         site.exposed.exposition(site.version)};
  }
  if (path == "/api/figures") return json(figures_json());
  if (path == "/api/store") {
    const metrics::store_state s = site.exposed.store();
    std::string out = "{\"bytes\":";
    common::append_json_integer(out, s.bytes);
    out += ",\"oldest_run_ms\":";
    if (s.oldest_run_ms) {
      common::append_json_integer(out, *s.oldest_run_ms);
    } else {
      out += "null";
    }
    out += ",\"waiting\":";
    common::append_json_integer(out, static_cast<std::int64_t>(s.waiting));
    out += ",\"dropped\":";
    common::append_json_integer(out, s.dropped);
    return json(out + "}\n");
  }
  return std::nullopt;
}

http_response route(web_site &site, const http_request &request) {
  if (auto quick = quick_route(site, request)) return *quick;
  const std::string &path = request.path;
  if (path == "/api/targets") return targets(site);
  if (path == "/api/results") return results(site, request);
  if (path == "/api/runs") return runs(site, request);
  if (path == "/api/alerts") return alerts(site, request);
  if (path == "/api/summary") {
    return json(summary_json(site.reader.summaries(common::unix_now_ms()), site.reader.firing_alerts()));
  }
  return not_found();
}

}  // namespace velkor::monitor
