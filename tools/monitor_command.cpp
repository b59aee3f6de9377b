// The monitor command: maps its options to the monitor service's
// configuration and runs it until SIGINT or SIGTERM.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "address.h"
#include "clock.h"
#include "handlers.h"
#include "json.h"
#include "alerts/notify.h"
#include "alerts/rules.h"
#include "runner.h"
#include "service.h"
#include "service_manager.h"
#include "signals.h"
#include "store/store.h"
#include "token_file.h"
#include "velkor.h"

namespace velkor::tool {

namespace {

using namespace std::chrono_literals;

using option_texts = std::pair<std::string_view, std::vector<std::string> options::*>;

// The texts of o's member that names[] gives for name, or none.
template <std::size_t N>
const std::vector<std::string> &texts_named(const options &o, std::string_view name,
                                            const option_texts (&names)[N]) {
  static const std::vector<std::string> none;
  for (const auto &[key, texts] : names) {
    if (key == name) return o.*texts;
  }
  return none;
}

// Each kind's targets, read as the kind reads them, in the kinds' order
// and, within a kind, as given; internet targets with --rotate and
// --family as given.
std::vector<monitor::target> monitor_targets(const options &o) {
  if (!o.family.empty() && o.family != "4" && o.family != "6") {
    throw usage_error("monitor: --family takes 4 or 6 (velkor internet --family both compares them), "
                      "not '" + o.family + "'");
  }
  std::vector<monitor::target> out;
  std::string why;
  bool several = false;
  for (const monitor::test_kind &kind : monitor::test_kinds()) {
    for (const auto &[kind_name, text] : o.targets) {
      if (kind_name != kind.name) continue;
      auto parsed = kind.parse(text, options{}.port, &why);
      if (!parsed) throw usage_error(why);
      if (std::string_view(kind.name) == "internet") {
        parsed->rotate = o.rotate;
        parsed->family = o.family;
        several = several || parsed->urls.size() > 1;
      }
      out.push_back(*parsed);
    }
  }
  if (o.rotate && !several) {
    throw usage_error("monitor: --rotate takes turns among an --internet target's several URLs, "
                      "and none has several ('--internet \"URL URL\"')");
  }
  return out;
}

monitor::milliseconds duration_flag(const char *flag, const std::string &text) {
  if (text == "0" || text == "0s") return monitor::milliseconds(0);
  auto d = common::parse_duration(text);
  if (!d) throw usage_error(std::string(flag) + " takes a duration such as 90s, 15m or 1h, not '" +
                            text + "'");
  return *d;
}

int serve_port(const options &o) {
  if (!o.serve || o.serve->empty()) return options{}.port;
  std::optional<int> port = common::parse_port(*o.serve);
  if (!port) throw usage_error("--serve takes a port from 1 to 65535");
  return *port;
}

// "127.0.0.1:9737" or "[::1]:9737"; port 0 takes any free one.
common::host_port listen_address(const std::string &text) {
  common::parsed_address a = common::parse_host_port(text, -1, 0);
  switch (a.fault) {
    case common::address_fault::none: return a.where;
    case common::address_fault::bad_port:
      throw usage_error("--listen takes ADDR:PORT with a port from 0 to 65535, not '" + text + "'");
    case common::address_fault::no_host:
    case common::address_fault::no_port: break;
  }
  throw usage_error("--listen takes ADDR:PORT, not '" + text + "'");
}

// The --alert rules, each naming its target as the monitor stores it
// ("on 192.0.2.10" is 192.0.2.10:5203), and only targets it has.
std::vector<monitor::alert_rule> alert_rules(const options &o,
                                             const std::vector<std::string> &names) {
  std::vector<monitor::alert_rule> out;
  std::string why;
  for (const std::string &text : o.alerts) {
    std::optional<std::vector<monitor::alert_rule>> rules = monitor::parse_rules(text, &why);
    if (!rules) throw usage_error(why);
    for (monitor::alert_rule &r : *rules) {
      if (r.needs_probes() && o.no_loaded) {
        throw usage_error("--alert '" + r.label() + "' needs the latency probes, which --no-loaded "
                          "leaves out");
      }
      if (!r.target.empty()) {
        std::optional<std::string> stored = monitor::known_target(r.target, names, options{}.port);
        if (!stored) {
          std::string list;
          for (const std::string &n : names) list += (list.empty() ? "" : ", ") + n;
          throw usage_error("--alert '" + r.label() + "' names no target of this monitor; its targets: " +
                            (list.empty() ? "none" : list));
        }
        r.target = *stored;
      }
      out.push_back(std::move(r));
    }
  }
  return out;
}

// The URLs the command line gives a kind of receiver, by the kind's flag.
const std::vector<std::string> &receivers_given(const options &o,
                                                const monitor::receiver_kind &kind) {
  static constexpr option_texts kinds[] = {
      {"alertmanager", &options::alertmanagers},
      {"webhook", &options::webhooks},
  };
  return texts_named(o, kind.name, kinds);
}

std::vector<monitor::receiver_config> alert_receivers(const options &o, bool have_rules) {
  if (!o.webhook_token_file.empty() && o.webhooks.empty()) {
    throw usage_error("--webhook-token-file is for --webhook, and none is given");
  }
  std::vector<monitor::receiver_config> out;
  std::string why;
  const std::string token = common::token_in(o.webhook_token_file);
  common::tls_client tls{o.tls_ca_file, o.tls_cert_file, o.tls_key_file};
  tls.load();
  for (const monitor::receiver_kind &kind : monitor::receiver_kinds()) {
    for (const std::string &url : receivers_given(o, kind)) {
      auto r = monitor::receiver_from(kind, url, &why);
      if (!r) throw usage_error(why + ", not '" + url + "'");
      if (kind.takes_token) r->token = token;
      r->tls = tls;
      out.push_back(*r);
    }
  }
  if (!out.empty() && !have_rules) {
    throw usage_error("--alertmanager and --webhook receive alerts, and no --alert rule is given");
  }
  return out;
}

}  // namespace

// SIGINT or SIGTERM cancels the running test; nothing partial is stored,
// and it exits 0.
int cmd_monitor(const options &o, reporter &) {
  // A reload (SIGHUP) while the monitor opens its database would end it by
  // default; the HTTP side takes SIGHUP over once it serves, and until then
  // there is no certificate in use to read again.
  std::signal(SIGHUP, SIG_IGN);
  // A stop while the monitor starts (waiting for a locked database, say)
  // ends it there and then: nothing has been measured, and SQLite's journal
  // undoes any write it was in. Once it runs, a stop cancels the run.
  static std::atomic<bool> running{false};
  cancel_on_signal([] {
    if (running.load()) return;
    std::fprintf(stderr, "velkor monitor: stopped by %s while starting\n",
                 stop_signal().signal == SIGINT ? "SIGINT" : "SIGTERM");
    std::_Exit(0);
  });
  std::vector<monitor::target> targets = monitor_targets(o);
  if (targets.empty() && !o.serve) {
    throw usage_error("monitor takes --internet URL, --lan HOST[:PORT] or --serve");
  }
  const bool any_lan = std::any_of(o.targets.begin(), o.targets.end(),
                                   [](const auto &t) { return t.first == "lan"; });
  if (o.gave("duration") && !any_lan) {
    throw usage_error("--duration sets the length of LAN transfers, and this monitor has no --lan "
                      "target");
  }
  if (o.no_proxy) common::forget_proxy_environment();
  const monitor::milliseconds every = duration_flag("--every", o.every);
  const monitor::milliseconds splay = o.splay.empty() ? every / 10 : duration_flag("--splay", o.splay);
  const int lan_server_port = serve_port(o);
  const common::host_port listen = listen_address(o.listen);
  const std::vector<monitor::alert_rule> rules = alert_rules(o, monitor::names_of(targets));
  std::vector<monitor::receiver_config> receivers = alert_receivers(o, !rules.empty());
  monitor::service_config c;
  c.targets = std::move(targets);
  c.duration_ms = o.duration_ms;
  c.probes = !o.no_loaded;
  c.every = every;
  c.splay = splay;
  c.db_path = o.db.empty() ? monitor::default_db_path() : o.db;
  if (!o.retain.empty()) c.retain = duration_flag("--retain", o.retain);
  if (!o.retain_rollups.empty()) c.retain_rollups = duration_flag("--retain-rollups", o.retain_rollups);
  if (c.retain && c.retain_rollups && *c.retain_rollups < *c.retain) {
    throw usage_error("--retain-rollups is shorter than --retain: the rollups would lose what "
                      "the runs still hold");
  }
  c.listen_host = listen.host;
  c.listen_port = listen.port;
  c.rules = rules;
  c.receivers = std::move(receivers);
  c.version = velkor_version();
  if (o.log_format != "text" && o.log_format != "json") {
    throw usage_error("--log-format takes text or json, not '" + o.log_format + "'");
  }
  c.json_log = o.log_format == "json";
  monitor::log_sink log;
  log.event = [json = c.json_log](const char *event, const std::string &text,
                                  const std::string &members) {
    if (json) {
      std::fprintf(stderr, "{\"event\":\"%s\",%s}\n", event, members.c_str());
    } else {
      std::fprintf(stderr, "velkor monitor: %s\n", text.c_str());
    }
  };
  log.note = [event = log.event](const std::string &line) {
    event("note", line, "\"text\":" + common::json_quoted(line));
  };
  c.token = common::token_in(o.token_file);
  if (!o.web_config.empty()) c.web = monitor::read_web_config(o.web_config);
  std::optional<monitor::service> service;
  service.emplace(c, log);
  if (o.serve) service->serve_lan(lan_server_port);
  log.note(std::to_string(c.targets.size()) + " target(s) every " + o.every + ", results in " +
      c.db_path + ", served on " + service->served_on());
  running = true;
  // the database is open and the listener serves: what orders after the
  // unit may start
  if (auto why = common::tell_service_manager("READY=1")) log.note(*why);
  // a stop that came just before is seen by run() at once
  service->run(stop_signal().happened);
  if (auto why = common::tell_service_manager("STOPPING=1")) log.note(*why);
  service.reset();
  velkor_cleanup();
  return 0;
}

}  // namespace velkor::tool
