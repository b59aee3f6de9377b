// The history command: what a monitor stored, as a table, CSV or JSON,
// read from its database or, with --from, over its API (the packaged
// service keeps its database where only root can read it).
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "address.h"
#include "clock.h"
#include "alerts/alert_engine.h"
#include "format.h"
#include "json.h"
#include "handlers.h"
#include "store/query.h"
#include "runner.h"
#include "source/source.h"
#include "store/store.h"
#include "token_file.h"

namespace velkor::tool {

namespace {

std::string listed(const std::vector<std::string> &names) {
  std::string list;
  for (const std::string &n : names) list += (list.empty() ? "" : ", ") + common::printable(n);
  return list;
}

// The target as the monitor stores it: a LAN target names its port
// (127.0.0.1 is the one port 127.0.0.1 was tested on), a base URL has no
// trailing slash. An unknown one is named with the ones there are, a host
// tested on several ports with its ports.
std::string stored_target(const std::string &given, const monitor::results_source &source) {
  const std::vector<std::string> known = source.targets();
  const std::vector<std::string> found = monitor::known_targets(given, known, options{}.port);
  if (found.size() == 1) return found.front();
  if (found.size() > 1) {
    throw std::runtime_error("the target '" + common::printable(given) + "' was tested on several ports (" +
                             listed(found) + "): name one");
  }
  throw std::runtime_error("no results for the target '" + common::printable(given) + "'; " +
                           (known.empty() ? "there are none yet" : "there are results for " + listed(known)));
}

std::optional<std::int64_t> when_flag(const char *flag, const std::string &text) {
  if (text.empty()) return std::nullopt;
  std::optional<std::int64_t> ms = monitor::parse_when(text, common::unix_now_ms());
  if (!ms) throw usage_error(std::string(flag) + " takes " + monitor::kWhenForms);
  return ms;
}

// The alerts: those firing and those of the last 7 days, or of --since.
int show_alerts(const options &o, const monitor::results_source &source) {
  std::vector<monitor::alert> alerts =
      source.alerts(when_flag("--since", o.since).value_or(common::unix_now_ms() - monitor::kRecentAlertsMs));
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

namespace {

int show_history(const options &o, monitor::result_query q, monitor::results_source &source);

}  // namespace

int cmd_history(const options &o, reporter &) {
  if (!o.backup.empty()) {
    if (!o.from.empty()) throw usage_error("--backup copies a database file, not --from's API");
    const std::string db = o.db.empty() ? monitor::default_db_path() : o.db;
    monitor::store::backup(db, o.backup);
    std::printf("copied %s to %s\n", db.c_str(), o.backup.c_str());
    return 0;
  }
  if (o.show_alerts && (o.csv || !o.until.empty())) {
    throw usage_error("--alerts shows a table or --json, of the alerts since --since");
  }
  monitor::result_query q;
  q.since_ms = when_flag("--since", o.since);
  q.until_ms = when_flag("--until", o.until);
  const bool table = !o.json && !o.csv;
  // CSV and JSON are for programs: every matching row unless asked
  q.limit = o.gave("limit") ? o.limit : table ? kHistoryTableRows : monitor::kMaxLimit;
  monitor::results_source source;
  if (!o.from.empty()) {
    std::string base = o.from;
    while (!base.empty() && base.back() == '/') base.pop_back();
    if (!o.token_file.empty() && !o.basic_auth_file.empty()) {
      throw usage_error("--token-file and --basic-auth-file each give the monitor's credentials: "
                        "give one");
    }
    monitor::api_client client;
    client.token = common::token_in(o.token_file);
    client.tls = {o.tls_ca_file, o.tls_cert_file, o.tls_key_file};
    if (!o.basic_auth_file.empty()) {
      // the first line, as a token is read: the password never on the command line
      const std::string pair = common::token_in(o.basic_auth_file);
      const std::size_t colon = pair.find(':');
      if (colon == std::string::npos || colon == 0) {
        throw std::runtime_error("the basic-auth file " + o.basic_auth_file +
                                 " holds no USER:PASSWORD line");
      }
      client.user = pair.substr(0, colon);
      client.password = pair.substr(colon + 1);
    }
    client.tls.load();
    source = monitor::from_api(base, client);
    return show_history(o, q, source);
  }
  const monitor::store db =
      monitor::store::open_for_reading(o.db.empty() ? monitor::default_db_path() : o.db);
  source = monitor::from_database(db);
  try {
    return show_history(o, q, source);
  } catch (const monitor::store_error &) {
    db.refuse_if_damaged();  // "database disk image is malformed" says neither file nor remedy
    throw;
  }
}

namespace {

int show_history(const options &o, monitor::result_query q, monitor::results_source &source) {
  const bool table = !o.json && !o.csv;
  if (o.show_alerts) return show_alerts(o, source);
  if (!o.target.empty()) q.target = stored_target(o.target, source);
  std::int64_t total = 0;
  if (!table) {
    // a row at a time, as the source reads them, printed as they come: all
    // of them may be many, and a run's text is several times what a small
    // row of an API's answer was. A failure once rows were printed ends the
    // list where it is, cut short (no closing bracket: no JSON reader takes
    // it for whole), the cause on stderr.
    bool first = true, printed = false;
    std::string text = o.json ? "[" : monitor::history_csv_header();
    try {
      source.each_run(q, &total, [&](const monitor::result_row &r) {
        if (o.json) {
          if (!first) text += ',';
          monitor::append_row_json(text, r);
        } else {
          text += monitor::history_csv_row(r);
        }
        first = false;
        if (text.size() >= 64 * 1024) {
          std::fputs(text.c_str(), stdout);
          text.clear();
          printed = true;
        }
      });
    } catch (const std::exception &e) {
      if (!printed) throw;  // nothing out yet: the failure is all there is to say
      std::fputs(text.c_str(), stdout);
      std::fflush(stdout);
      std::fprintf(stderr, "\nvelkor: %s\n", e.what());
      return kExitFailed;
    }
    text += o.json ? "]\n" : "";
    std::fputs(text.c_str(), stdout);
    return 0;
  }
  std::vector<monitor::result_row> rows = source.runs(q, &total);
  std::fputs(monitor::history_table(rows).c_str(), stdout);
  if (total > static_cast<std::int64_t>(rows.size())) {
    std::printf("(%lld older result(s) not shown: --limit N shows more, --csv or --json all)\n",
                static_cast<long long>(total - static_cast<std::int64_t>(rows.size())));
  }
  return 0;
}

}  // namespace

}  // namespace velkor::tool
