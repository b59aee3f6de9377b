// The history command: what a monitor stored, as a table, CSV or JSON,
// read from its database or, with --from, over its API (the packaged
// service keeps its database where only root can read it).
#include <cctype>
#include <cstdio>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "address.h"
#include "clock.h"
#include "endpoints.h"
#include "format.h"
#include "handlers.h"
#include "json.h"
#include "query.h"
#include "alerts.h"
#include "runner.h"
#include "store.h"
#include "token_file.h"

namespace velkor::tool {

namespace {

// Without --limit the table shows this many, and says how many it left.
constexpr int kTableRows = 100;

// Where the results come from: a database file or a monitor's API.
struct results_source {
  std::function<std::vector<std::string>()> targets;
  // the rows q asks for, and how many match in all
  std::function<std::vector<monitor::result_row>(const monitor::result_query &, std::int64_t *)>
      runs;
  // the alerts firing and those that ended since, newest first
  std::function<std::vector<monitor::alert>(std::int64_t since_ms)> alerts;
};

results_source from_database(const monitor::store &db) {
  return {[&db] { return db.targets(); },
          [&db](const monitor::result_query &q, std::int64_t *total) {
            *total = db.count(q);
            return db.results(q);
          },
          [&db](std::int64_t since_ms) { return db.alerts(since_ms, monitor::kMaxLimit); }};
}

// A GET of the API; its body, or a failure in words.
std::string api_get(const std::string &base, const std::string &path, const std::string &token,
                    std::string *total = nullptr) {
  host::http_answer a = host::http_get(base + path, token);
  if (!a.error.empty()) throw std::runtime_error("cannot read " + base + ": " + a.error);
  if (a.status == 401) {
    throw std::runtime_error(base + " asks for a token: --token-file FILE gives it");
  }
  if (a.status != 200) {
    while (!a.body.empty() && a.body.back() == '\n') a.body.pop_back();
    throw std::runtime_error(base + path + " answered " + std::to_string(a.status) +
                             (a.body.empty() ? "" : ": " + host::printable(a.body)));
  }
  if (total) *total = a.total;
  return a.body;
}

std::string escaped(const std::string &s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += hex;
    }
  }
  return out;
}

results_source from_api(const std::string &base, const std::string &token) {
  return {[base, token] {
            std::optional<host::json_value> list = host::parse_json(api_get(base, "/api/targets", token));
            std::vector<std::string> out;
            if (!list || list->kind != host::json_value::array) {
              throw std::runtime_error(base + "/api/targets did not answer with a list of targets");
            }
            for (const host::json_value &v : list->items) out.push_back(v.text);
            return out;
          },
          [base, token](const monitor::result_query &q, std::int64_t *total) {
            std::string path = "/api/runs?limit=" + std::to_string(q.limit);
            if (!q.target.empty()) path += "&target=" + escaped(q.target);
            if (q.since_ms) path += "&since=" + std::to_string(*q.since_ms);
            if (q.until_ms) path += "&until=" + std::to_string(*q.until_ms);
            std::string count;
            auto rows = monitor::rows_from_json(api_get(base, path, token, &count));
            if (!rows) throw std::runtime_error(base + "/api/runs did not answer with runs");
            *total = count.empty() ? static_cast<std::int64_t>(rows->size()) : std::stoll(count);
            return *rows;
          },
          [base, token](std::int64_t since_ms) {
            auto alerts = monitor::alerts_from_json(
                api_get(base, "/api/alerts?since=" + std::to_string(since_ms), token));
            if (!alerts) throw std::runtime_error(base + "/api/alerts did not answer with alerts");
            return *alerts;
          }};
}

// The target as the monitor stores it: a LAN target names its port
// (127.0.0.1 is 127.0.0.1:5203), a base URL has no trailing slash. An
// unknown one is named with the ones there are.
std::string stored_target(const std::string &given, const results_source &source) {
  std::vector<std::string> known = source.targets();
  if (std::optional<std::string> k = monitor::known_target(given, known, options{}.port)) return *k;
  std::string list;
  for (const std::string &k : known) list += (list.empty() ? "" : ", ") + host::printable(k);
  throw std::runtime_error("no results for the target '" + host::printable(given) + "'; " +
                           (known.empty() ? "there are none yet" : "there are results for " + list));
}

std::optional<std::int64_t> when_flag(const char *flag, const std::string &text) {
  if (text.empty()) return std::nullopt;
  std::optional<std::int64_t> ms = monitor::parse_when(text, host::unix_now_ms());
  if (!ms) throw usage_error{std::string(flag) + " takes " + monitor::kWhenForms};
  return ms;
}

// The alerts: those firing and those of the last 7 days, or of --since.
int show_alerts(const options &o, const results_source &source) {
  std::vector<monitor::alert> alerts =
      source.alerts(when_flag("--since", o.since).value_or(host::unix_now_ms() - monitor::kRecentAlertsMs));
  if (!o.target.empty()) {
    const std::string target = stored_target(o.target, source);
    std::erase_if(alerts, [&](const monitor::alert &a) { return a.target != target; });
  }
  if (o.gave("limit") && alerts.size() > static_cast<std::size_t>(o.limit)) {
    alerts.resize(static_cast<std::size_t>(o.limit));
  }
  std::string text = o.json ? monitor::alerts_json(alerts) + "\n" : monitor::alerts_table(alerts);
  std::fputs(text.c_str(), stdout);
  return 0;
}

}  // namespace

int cmd_history(const options &o, reporter &out) {
  if (o.show_alerts && (o.csv || !o.until.empty())) {
    throw usage_error{"--alerts shows a table or --json, of the alerts since --since"};
  }
  monitor::result_query q;
  q.since_ms = when_flag("--since", o.since);
  q.until_ms = when_flag("--until", o.until);
  const bool table = !o.json && !o.csv;
  // CSV and JSON are for programs: every matching row unless asked
  q.limit = o.gave("limit") ? o.limit : table ? kTableRows : monitor::kMaxLimit;
  try {
    std::optional<monitor::store> db;
    results_source source;
    if (!o.from.empty()) {
      std::string base = o.from;
      while (!base.empty() && base.back() == '/') base.pop_back();
      source = from_api(base, host::token_in(o.token_file));
    } else {
      db = monitor::store::open_for_reading(o.db.empty() ? monitor::default_db_path() : o.db);
      source = from_database(*db);
    }
    if (o.show_alerts) return show_alerts(o, source);
    if (!o.target.empty()) q.target = stored_target(o.target, source);
    std::int64_t total = 0;
    std::vector<monitor::result_row> rows = source.runs(q, &total);
    std::string text = o.json  ? monitor::history_json(rows)
                       : o.csv ? monitor::history_csv(rows)
                               : monitor::history_table(rows);
    std::fputs(text.c_str(), stdout);
    if (table && total > static_cast<std::int64_t>(rows.size())) {
      std::printf("(%lld older result(s) not shown: --limit N shows more, --csv or --json all)\n",
                  static_cast<long long>(total - static_cast<std::int64_t>(rows.size())));
    }
    return 0;
  } catch (const std::exception &e) {
    return out.fail(e.what());
  }
}

}  // namespace velkor::tool
