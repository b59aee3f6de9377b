#include "commands.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "alerts/alert_engine.h"
#include "kinds.h"
#include "store/query.h"

namespace velkor::tool {

namespace {

// The help texts that name a default kept elsewhere, made from it.
const std::string kRecentDays = std::to_string(monitor::kRecentAlertsMs / (24 * 3600 * 1000));
const std::string kAlertsHelp = "the alerts instead of the runs: those firing, and those of the "
                                "last " + kRecentDays + " days (or --since)";
const std::string kLimitHelp = "at most this many results, newest first (default: all; the table "
                               "shows " + std::to_string(kHistoryTableRows) + ")";
const std::string kFromHelp = "read a running monitor's results over its API (http://" +
                              options{}.listen + ") instead of a database";

const flag kFlags[] = {
    number_flag("port", 'p', "N", "TCP port of the LAN test server", &options::port, 1, 65535),
    number_flag("duration", 'd', "MS", "length of the download and of the upload, in ms",
                &options::duration_ms, 1, 3600000),
    number_flag("count", 'c', "N", "number of ping attempts", &options::count, 1, 100000),
    switch_flag("json", 'j', "print the result as JSON", &options::json),
    switch_flag("events", 0, "print every progress event as a JSON line", &options::events),
    switch_flag("loaded", 0, "also measure latency while each transfer runs", &options::loaded),
    switch_flag("no-loaded", 0, "leave out the probes that measure latency under load",
                &options::no_loaded),
    switch_flag("no-proxy", 0, "go direct, whatever http_proxy, https_proxy or ALL_PROXY say",
                &options::no_proxy),
    text_flag("every", "DURATION", "time between runs: 90s, 15m, 1h", &options::every),
    text_flag("splay", "DURATION", "random offset of each run, at most (default a tenth of --every)",
              &options::splay),
    optional_flag("serve", "PORT", "also run the LAN test server",
                  &options::serve),
    text_flag("db", "PATH",
              "the results database (default $XDG_STATE_HOME/velkor/results.db, else "
              "~/.local/state/velkor/results.db)",
              &options::db),
    text_flag("listen", "ADDR:PORT", "where /metrics, /api and the dashboard are served",
              &options::listen),
    text_flag("log-format", "FORMAT",
              "how the monitor logs on stderr: text, or json (an object a line, for programs)",
              &options::log_format),
    text_flag("retain", "DURATION",
              "prune runs older than this (400d, say), with the alerts that ended before them "
              "(default: keep everything)",
              &options::retain),
    text_flag("retain-rollups", "DURATION",
              "keep the hourly, daily and weekly rollups this long, so that long ranges still "
              "chart (default: for ever)",
              &options::retain_rollups),
    text_flag("backup", "FILE",
              "copy the database, consistent while a monitor writes to it, to FILE (written "
              "beside it and renamed into place)",
              &options::backup),
    text_flag("web-config", "FILE",
              "TLS, basic-auth users and headers for --listen, in the web configuration file "
              "Prometheus' exporters take (--web.config.file)",
              &options::web_config),
    text_flag("tls-ca-file", "FILE",
              "the CA that https --alertmanager, --webhook and --from servers are checked "
              "against, in place of the system's",
              &options::tls_ca_file),
    text_flag("tls-cert-file", "FILE", "the client certificate those https servers are shown",
              &options::tls_cert_file),
    text_flag("tls-key-file", "FILE", "its key, when it is not in --tls-cert-file",
              &options::tls_key_file),
    text_flag("token-file", "FILE",
              "the bearer token in FILE: the monitor asks every request for it, history sends it",
              &options::token_file),
    text_flag("basic-auth-file", "FILE",
              "history --from: the user name and password the monitor asks for, as USER:PASSWORD "
              "on the first line of FILE",
              &options::basic_auth_file),
    list_flag("alert", "RULE",
              "an alert rule: 'download<400Mbit/s for 3 runs', 'ping>30ms on HOST:PORT', "
              "'download<70%' (of the 7-day median), 'failed'; several may be given in one, "
              "separated by ';'",
              &options::alerts),
    list_flag("alertmanager", "URL", "send alerts to the Alertmanager at URL (its API v2)",
              &options::alertmanagers),
    list_flag("webhook", "URL", "POST each alert's firing and resolved events to URL as JSON",
              &options::webhooks),
    text_flag("webhook-token-file", "FILE", "the bearer token the webhooks are sent, in FILE",
              &options::webhook_token_file),
    switch_flag("alerts", 0, kAlertsHelp.c_str(), &options::show_alerts),
    text_flag("target", "NAME", "only this target's results (HOST, HOST:PORT or a base URL)",
              &options::target),
    text_flag("since", "WHEN",
              "only results since: 24h, 7d, 2026-12-01 or 2026-12-01T08:30:00Z", &options::since),
    text_flag("until", "WHEN", "only results before: as --since", &options::until),
    number_flag("limit", 0, "N", kLimitHelp.c_str(), &options::limit, 1, monitor::kMaxLimit),
    text_flag("from", "URL", kFromHelp.c_str(), &options::from),
    switch_flag("csv", 0, "print CSV with a header row", &options::csv),
    text_flag("family", "4|6|both",
              "the addresses to test over: IPv4 only, IPv6 only, or (velkor internet) once over "
              "each, side by side (default: the resolver's order)",
              &options::family),
    switch_flag("rotate", 0,
                "an --internet target of several URLs measures each in turn, run by run, "
                "instead of the nearest",
                &options::rotate),
    text_flag("direction", "WHICH",
              "in turn (the default: the download, then the upload, each its own score), "
              "download, upload, or together (both at once, one score)",
              &options::direction),
    number_flag("max-seconds", 0, "N", "bound the whole test to N seconds (default: the draft's "
                "intervals, at most 40 s a direction)", &options::max_seconds, 1, 3600),
};

const command kCommands[] = {
    {"selftest", nullptr, "LAN test against a server started in this process",
     "  Starts a LAN test server on a free port, runs the LAN test against it over\n"
     "  loopback and stops the server. Needs no second machine.\n",
     {"duration", "json"}, command_id::selftest},
    {"serve", nullptr, "run a LAN test server until Ctrl-C",
     "  Listens on every IPv4 address until SIGINT or SIGTERM, then exits 0.\n",
     {"port", "json"}, command_id::serve},
    {"lan", "HOST", "ping, download and upload against a LAN test server",
     "  The server is 'velkor serve' on HOST. A host that does not answer the ping\n"
     "  is not one, and nothing more is tried.\n",
     {"port", "duration", "loaded", "json"}, command_id::lan},
    {"ping", "HOST", "LAN ping only", "  The mean round trip, each over a new connection.\n",
     {"port", "count", "json"}, command_id::ping},
    {"download", "HOST", "LAN download only", "", {"port", "duration", "json"},
     command_id::download},
    {"upload", "HOST", "LAN upload only",
     "  The rate counts what the server acknowledged.\n", {"port", "duration", "json"},
     command_id::upload},
    {"internet", "URL", "internet test against a web server's base URL",
     "  Latency, jitter, download and upload against a web server offering\n"
     "  URL/empty and URL/garbage. The endpoints are checked first; a URL that\n"
     "  does not offer them is refused. Probes of the tool's own measure the\n"
     "  latency idle and under load beside the run (--no-loaded leaves them out).\n"
     "  Given several URLs, each is checked and its idle latency taken, and the\n"
     "  nearest is measured.\n",
     {"family", "events", "json", "no-proxy", "no-loaded"}, command_id::internet, true},
    {"responsiveness", "URL", "the IETF draft's responsiveness test against a web server",
     "  Round trips a minute under working conditions, as draft-ietf-ippm-\n"
     "  responsiveness-09 measures them: load over HTTP/2 connections, one more\n"
     "  each 5 s interval until the goodput is stable, probes on new connections\n"
     "  and on the load's own, and the figure with its confidence (low, medium,\n"
     "  high) and band (poor, fair, good, excellent). URL is a base URL, whose\n"
     "  /.well-known/nq names the endpoints, or that document itself.\n",
     {"direction", "max-seconds", "json", "no-proxy"}, command_id::responsiveness},
    {"monitor", nullptr, "run tests on a schedule and keep their results",
     "  The first run at once, then one every --every, each shifted by up to\n"
     "  --splay; one test at a time, a run that overruns skips the slots it\n"
     "  missed. One line per run on stderr. SIGINT or SIGTERM cancels the\n"
     "  running test, stores nothing partial and exits 0. --listen serves\n"
     "  /metrics (Prometheus), /api/results, /api/targets, /api/summary,\n"
     "  /api/alerts and a dashboard at /. An --alert rule fires after its number\n"
     "  of breaching runs in a row (2 unless it says 'for N runs') and resolves\n"
     "  after 2 good ones; --alertmanager and --webhook are told of both.\n",
     // and, first, a target flag of each kind of test (tables_with)
     {"rotate", "family", "every", "splay", "serve", "duration", "db", "listen",
      "token-file",
      "no-proxy", "no-loaded", "alert", "alertmanager", "webhook", "webhook-token-file",
      "tls-ca-file", "tls-cert-file", "tls-key-file", "web-config", "retain", "retain-rollups",
      "log-format"},
     command_id::monitor},
    {"history", nullptr, "show the results a monitor stored",
     "  Newest first; a table, --csv or --json. It may read while a monitor writes,\n"
     "  from its database or, with --from, over its API.\n",
     {"db", "from", "token-file", "basic-auth-file", "tls-ca-file", "tls-cert-file", "tls-key-file", "target", "since",
      "until", "limit", "csv", "json", "alerts", "backup"},
     command_id::history},
};

}  // namespace

command_tables tables_with(std::span<const monitor::test_kind> kinds) {
  command_tables t;
  // the targets' flags where the monitor's own begin, in --help and the man page
  const flag *monitor_flags = std::find_if(std::begin(kFlags), std::end(kFlags),
                                           [](const flag &f) { return std::string_view(f.name) == "every"; });
  t.flags.assign(std::begin(kFlags), monitor_flags);
  std::vector<std::string_view> kind_flags;
  for (const monitor::test_kind &k : kinds) {
    t.flags.push_back(target_flag(k.name, k.value_name, k.help));
    kind_flags.push_back(k.name);
  }
  t.flags.insert(t.flags.end(), monitor_flags, std::end(kFlags));
  t.commands.assign(std::begin(kCommands), std::end(kCommands));
  for (command &c : t.commands) {
    if (c.id == command_id::monitor) c.flags.insert(c.flags.begin(), kind_flags.begin(), kind_flags.end());
  }
  return t;
}

std::vector<std::string> unknown_flags(const command_tables &t) {
  std::vector<std::string> unknown;
  for (const command &c : t.commands) {
    for (std::string_view name : c.flags) {
      const bool known = std::any_of(t.flags.begin(), t.flags.end(),
                                     [&](const flag &f) { return name == f.name; });
      if (!known) unknown.push_back(std::string(c.name) + " --" + std::string(name));
    }
  }
  return unknown;
}

namespace {

const command_tables &the_tables() {
  static const command_tables t = tables_with(monitor::test_kinds());
  return t;
}

}  // namespace

std::span<const command> command_table() { return the_tables().commands; }
std::span<const flag> flag_table() { return the_tables().flags; }

}  // namespace velkor::tool
