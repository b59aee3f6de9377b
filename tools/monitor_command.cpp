// The monitor command: puts the monitor's parts together (the results
// store, the HTTP side with its token, the optional LAN server) and runs
// the targets on their schedule until SIGINT or SIGTERM.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "address.h"
#include "alerting.h"
#include "clock.h"
#include "endpoints.h"
#include "format.h"
#include "handlers.h"
#include "http.h"
#include "lan_peer.h"
#include "notify.h"
#include "rules.h"
#include "runner.h"
#include "schedule.h"
#include "signals.h"
#include "store.h"
#include "token_file.h"
#include "velkor.h"
#include "web.h"

namespace velkor::tool {

namespace {

using namespace std::chrono_literals;

std::vector<monitor::target> monitor_targets(const options &o) {
  std::vector<monitor::target> out;
  std::string why;
  for (const std::string &t : o.internet_targets) {
    auto parsed = monitor::internet_target(t, &why);
    if (!parsed) throw usage_error{why};
    out.push_back(*parsed);
  }
  for (const std::string &t : o.lan_targets) {
    auto parsed = monitor::lan_target(t, options{}.port, &why);
    if (!parsed) throw usage_error{why};
    out.push_back(*parsed);
  }
  return out;
}

monitor::milliseconds duration_flag(const char *flag, const std::string &text) {
  if (text == "0" || text == "0s") return monitor::milliseconds(0);
  auto d = host::parse_duration(text);
  if (!d) throw usage_error{std::string(flag) + " takes a duration such as 90s, 15m or 1h, not '" +
                            text + "'"};
  return *d;
}

int serve_port(const options &o) {
  if (!o.serve || o.serve->empty()) return options{}.port;
  std::optional<int> port = host::parse_port(*o.serve);
  if (!port) throw usage_error{"--serve takes a port from 1 to 65535"};
  return *port;
}

// "127.0.0.1:9737" or "[::1]:9737"; port 0 takes any free one.
host::host_port listen_address(const std::string &text) {
  host::parsed_address a = host::parse_host_port(text, -1, 0);
  switch (a.fault) {
    case host::address_fault::none: return a.where;
    case host::address_fault::bad_port:
      throw usage_error{"--listen takes ADDR:PORT with a port from 0 to 65535, not '" + text + "'"};
    case host::address_fault::no_host:
    case host::address_fault::no_port: break;
  }
  throw usage_error{"--listen takes ADDR:PORT, not '" + text + "'"};
}

std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The --alert rules, each naming its target as the monitor stores it
// ("on 192.0.2.10" is 192.0.2.10:5203), and only targets it has.
std::vector<monitor::alert_rule> alert_rules(const options &o,
                                             const std::vector<std::string> &names) {
  std::vector<monitor::alert_rule> out;
  std::string why;
  for (const std::string &text : o.alerts) {
    std::optional<std::vector<monitor::alert_rule>> rules = monitor::parse_rules(text, &why);
    if (!rules) throw usage_error{why};
    for (monitor::alert_rule &r : *rules) {
      if (r.needs_probes() && o.no_loaded) {
        throw usage_error{"--alert '" + r.label() + "' needs the latency probes, which --no-loaded "
                          "leaves out"};
      }
      if (!r.target.empty()) {
        std::optional<std::string> stored = monitor::known_target(r.target, names, options{}.port);
        if (!stored) {
          std::string list;
          for (const std::string &n : names) list += (list.empty() ? "" : ", ") + n;
          throw usage_error{"--alert '" + r.label() + "' names no target of this monitor; its targets: " +
                            (list.empty() ? "none" : list)};
        }
        r.target = *stored;
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

std::vector<monitor::receiver_config> alert_receivers(const options &o, bool have_rules) {
  if (!o.webhook_token_file.empty() && o.webhooks.empty()) {
    throw usage_error{"--webhook-token-file is for --webhook, and none is given"};
  }
  std::vector<monitor::receiver_config> out;
  std::string why;
  const std::string token = host::token_in(o.webhook_token_file);
  for (const std::string &url : o.alertmanagers) {
    auto r = monitor::receiver_from(monitor::receiver_config::alertmanager, url, &why);
    if (!r) throw usage_error{why + ", not '" + url + "'"};
    out.push_back(*r);
  }
  for (const std::string &url : o.webhooks) {
    auto r = monitor::receiver_from(monitor::receiver_config::webhook, url, &why);
    if (!r) throw usage_error{why + ", not '" + url + "'"};
    r->token = token;
    out.push_back(*r);
  }
  if (!out.empty() && !have_rules) {
    throw usage_error{"--alertmanager and --webhook receive alerts, and no --alert rule is given"};
  }
  return out;
}

// Waits until t, or until a signal; true when t was reached.
bool wait_until(monitor::clock_type::time_point t) {
  while (!interrupted()) {
    auto now = monitor::clock_type::now();
    if (now >= t) return true;
    std::this_thread::sleep_for(std::min<monitor::clock_type::duration>(t - now, 100ms));
  }
  return false;
}

// Runs the targets on the schedule, one at a time (the library's state is
// the process's), storing each result before the next run starts.
void run_schedule(const std::vector<monitor::target> &targets, const options &o,
                  monitor::milliseconds every, monitor::milliseconds splay, monitor::store &db,
                  monitor::metrics &figures, monitor::alerting &alerts) {
  std::mt19937_64 rng(std::random_device{}());
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  monitor::schedule plan(monitor::clock_type::now(), every, splay, [&] { return unit(rng); });
  long failed_writes = 0;
  std::set<std::string> told;  // each note once, not once a run
  auto note = [&](const std::string &text) {
    if (told.insert(text).second) std::fprintf(stderr, "velkor monitor: %s\n", text.c_str());
  };
  for (auto next = plan.first(); wait_until(next);) {
    for (const monitor::target &t : targets) {
      std::optional<monitor::result_row> row =
          monitor::run_once(t, o.duration_ms, !o.no_loaded, stop_signal().happened, note);
      if (!row) break;  // cut short by a signal: not a result
      // stored before /metrics shows it, so that a scraper that sees a
      // run finds it in the API too
      const bool stored = db.insert(*row);
      figures.record(*row);
      if (stored) {
        std::fprintf(stderr, "%s\n", monitor::log_line(*row).c_str());
      } else {
        figures.count_store_failure();
        ++failed_writes;
        std::fprintf(stderr, "velkor monitor: could not store the result of %s (%ld so far): %s\n",
                     t.name().c_str(), failed_writes, db.error().c_str());
      }
      alerts.observe(*row);
    }
    next = plan.next_after(monitor::clock_type::now());
    if (plan.skipped() > 0) {
      std::fprintf(stderr, "velkor monitor: the runs took longer than --every; %ld slot(s) skipped\n",
                   plan.skipped());
    }
  }
}

}  // namespace

// SIGINT or SIGTERM cancels the running test; nothing partial is stored,
// and it exits 0.
int cmd_monitor(const options &o, reporter &out) {
  std::vector<monitor::target> targets = monitor_targets(o);
  if (targets.empty() && !o.serve) {
    throw usage_error{"monitor takes --internet URL, --lan HOST[:PORT] or --serve"};
  }
  if (o.gave("duration") && o.lan_targets.empty()) {
    throw usage_error{"--duration sets the length of LAN transfers, and this monitor has no --lan "
                      "target"};
  }
  if (o.no_proxy) host::forget_proxy_environment();
  const monitor::milliseconds every = duration_flag("--every", o.every);
  const monitor::milliseconds splay = o.splay.empty() ? every / 10 : duration_flag("--splay", o.splay);
  const int lan_server_port = serve_port(o);
  const host::host_port listen = listen_address(o.listen);
  std::vector<std::string> names;
  for (const monitor::target &t : targets) names.push_back(t.name());
  const std::vector<monitor::alert_rule> rules = alert_rules(o, names);
  std::vector<monitor::receiver_config> receivers;
  try {
    receivers = alert_receivers(o, !rules.empty());
  } catch (const std::runtime_error &e) {
    return out.fail(e.what());
  }
  const std::string path = o.db.empty() ? monitor::default_db_path() : o.db;
  std::error_code ignored;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ignored);
  std::optional<monitor::store> db;
  std::optional<monitor::store> reader;
  monitor::metrics figures;
  std::optional<monitor::web_site> site;
  std::unique_ptr<monitor::http_server> http;
  std::optional<monitor::alerting> alerts;
  try {
    db = monitor::store::open_for_writing(path);
    reader = monitor::store::open_for_reading(path);
    alerts.emplace(rules, names, std::move(receivers), *db, figures, velkor_version(),
                   [](const std::string &line) {
                     std::fprintf(stderr, "velkor monitor: %s\n", line.c_str());
                   });
    site.emplace(monitor::web_site{*reader, figures, velkor_version(),
                                   read_file(monitor::kChartJsPath), rules});
    http = std::make_unique<monitor::http_server>(
        listen.host, listen.port, host::token_in(o.token_file),
        [&](const monitor::http_request &r) { return monitor::answer(*site, r); });
    if (!http->loopback()) {
      std::fprintf(stderr, "velkor monitor: serving on %s, where the results can be read%s\n",
                   host::host_port_text(http->address(), http->port()).c_str(),
                   o.token_file.empty() ? "; --token-file FILE asks for a token" : "");
    }
  } catch (const std::exception &e) {
    return out.fail(e.what());
  }
  cancel_on_signal();
  if (o.serve) {
    if (velkor_start_server(lan_server_port) != 0) {
      return out.fail(host::why_server_failed(lan_server_port));
    }
    std::fprintf(stderr, "velkor monitor: LAN test server on port %d\n", lan_server_port);
  }
  std::fprintf(stderr, "velkor monitor: %zu target(s) every %s, results in %s, served on %s\n",
               targets.size(), o.every.c_str(), path.c_str(),
               host::host_port_text(http->address(), http->port()).c_str());
  run_schedule(targets, o, every, splay, *db, figures, *alerts);
  velkor_cleanup();
  return 0;
}

}  // namespace velkor::tool
