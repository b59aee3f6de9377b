#include "runner.h"

#include <algorithm>
#include <chrono>

#include "address.h"
#include "clock.h"
#include "endpoints.h"
#include "figures.h"
#include "internet_run.h"
#include "measure.h"
#include "velkor.h"

namespace velkor::monitor {

std::string target::name() const {
  return url.empty() ? host::host_port_text(host, port) : url;
}

std::vector<std::string> names_of(const std::vector<target> &targets) {
  std::vector<std::string> names;
  for (const target &t : targets) names.push_back(t.name());
  return names;
}

std::optional<target> internet_target(const std::string &text, std::string *why) {
  if (text.rfind("http://", 0) != 0 && text.rfind("https://", 0) != 0) {
    *why = "--internet takes an http:// or https:// base URL, not '" + text + "'";
    return std::nullopt;
  }
  std::optional<std::string> url = host::base_url(text, why);
  if (!url) {
    *why = "--internet: " + *why;
    return std::nullopt;
  }
  return target{kind_named("internet"), *url, "", 0};
}

std::optional<target> lan_target(const std::string &text, int default_port, std::string *why) {
  host::parsed_address a = host::parse_host_port(text, default_port);
  switch (a.fault) {
    case host::address_fault::none:
      return target{kind_named("lan"), "", a.where.host, a.where.port};
    case host::address_fault::bad_port:
      *why = "--lan takes HOST or HOST:PORT with a port from 1 to 65535, not '" + text + "'";
      break;
    case host::address_fault::no_host:
    case host::address_fault::no_port:
      *why = "--lan takes HOST or HOST:PORT, not '" + text + "'";
      break;
  }
  return std::nullopt;
}

std::optional<std::string> known_target(const std::string &given,
                                        const std::vector<std::string> &known, int default_port) {
  std::vector<std::string> candidates = {given};
  std::string why;
  if (auto t = lan_target(given, default_port, &why)) candidates.push_back(t->name());
  if (auto t = internet_target(given, &why)) candidates.push_back(t->name());
  for (const std::string &c : candidates) {
    if (std::find(known.begin(), known.end(), c) != known.end()) return c;
  }
  return std::nullopt;
}

namespace {

// The internet test, with the tool's own check of the endpoints first, so
// that a wrong server's figures are never stored as a success.
void run_internet(const target &t, const run_context &c, result_row &r) {
  const auto &note = c.note;
  host::endpoint_check check = host::check_endpoints(t.url, c.stop);
  if (!check.proxy.empty()) {
    note("runs against " + t.url + " go through the proxy " + check.proxy + " (from " +
         check.proxy_variable + "); --no-proxy goes direct");
  }
  if (!check.error.empty()) {
    r.error = check.error;
    return;
  }
  host::internet_outcome run =
      host::run_internet(t.url, [](const host::internet_event &) {}, c.probes, c.stop);
  if (!run.unsettled.empty()) note(run.unsettled);
  r.loaded = run.loaded;
  if (!run.error.empty()) {
    r.error = run.error;
    return;
  }
  for (const run_figure *f : transfer_figures()) f->set(r, run.figures.number(f->column));
}

void run_lan(const target &t, const run_context &c, result_row &r) {
  host::lan_run_hooks hooks;
  hooks.note = c.note;
  host::lan_outcome o =
      host::run_lan_tests(t.host, t.port, c.lan_duration_ms, c.stop, c.probes, hooks);
  r.loaded = o.loaded;
  if (!o.refused.empty() && o.peer_silent && c.answered_before) {
    r.error = t.name() + " stopped answering: the velkor server there answered before, and now "
              "accepts the connection but does not answer the ping";
    return;
  }
  if (!o.refused.empty()) {
    r.error = o.refused;
    return;
  }
  // a transfer that failed keeps no figure, whatever the library measured of it
  const unsigned measured = o.progress().measured;
  if (measured & host::kPing) r.ping_ms = o.ping_ms;
  if (measured & host::kDownload) r.download_mbps = o.download_mbps;
  if (measured & host::kUpload) r.upload_mbps = o.upload_mbps;
  r.error = host::joined(o.failed);
}

std::optional<target> parsed_internet(const std::string &text, int, std::string *why) {
  return internet_target(text, why);
}

}  // namespace

const std::vector<test_kind> &test_kinds() {
  static const std::vector<test_kind> kinds = {
      {"internet", "--internet", parsed_internet, {"ping", "jitter", "download", "upload"},
       run_internet},
      {"lan", "--lan", lan_target, {"ping", "download", "upload"}, run_lan},
  };
  return kinds;
}

const test_kind *kind_named(const std::string &name) {
  for (const test_kind &k : test_kinds()) {
    if (name == k.name) return &k;
  }
  return nullptr;
}

std::optional<result_row> run_once(const target &t, int lan_duration_ms, bool probes,
                                   const std::atomic<bool> &stop,
                                   const std::function<void(const std::string &)> &note,
                                   bool answered_before) {
  result_row r;
  r.started_ms = host::unix_now_ms();
  r.target = t.name();
  r.kind = t.kind->name;
  auto start = std::chrono::steady_clock::now();
  velkor_init();  // each run starts from a fresh record
  t.kind->run(t, run_context{lan_duration_ms, probes, stop, note, answered_before}, r);
  if (stop.load()) return std::nullopt;
  r.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  r.snapshot = velkor_result_json();
  return r;
}

}  // namespace velkor::monitor
