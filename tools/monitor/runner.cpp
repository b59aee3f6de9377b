#include "runner.h"

#include <algorithm>
#include <chrono>

#include "address.h"
#include "clock.h"
#include "figures.h"
#include "result.h"
#include "velkor.h"
#include "velkor.hpp"

namespace velkor::monitor {

std::string target::name() const {
  if (!url.empty() && urls.size() > 1) {
    std::string all;
    for (const std::string &u : urls) all += (all.empty() ? "" : " ") + u;
    return all;
  }
  return url.empty() ? common::host_port_text(host, port) : url;
}

std::vector<std::string> names_of(const std::vector<target> &targets) {
  std::vector<std::string> names;
  for (const target &t : targets) names.push_back(t.name());
  return names;
}

namespace {

std::optional<std::string> one_base_url(const std::string &text, std::string *why) {
  if (text.rfind("http://", 0) != 0 && text.rfind("https://", 0) != 0) {
    *why = "--internet takes an http:// or https:// base URL, not '" + text + "'";
    return std::nullopt;
  }
  std::optional<std::string> url = velkor::base_url(text, why);
  if (!url) *why = "--internet: " + *why;
  return url;
}

}  // namespace

std::optional<target> internet_target(const std::string &text, std::string *why) {
  // "URL URL2 ...": one target of several servers (a URL has no space)
  std::vector<std::string> urls;
  for (std::size_t from = 0; from < text.size();) {
    const std::size_t space = std::min(text.find(' ', from), text.size());
    if (space > from) {
      std::optional<std::string> url = one_base_url(text.substr(from, space - from), why);
      if (!url) return std::nullopt;
      urls.push_back(*url);
    }
    from = space + 1;
  }
  if (urls.empty()) {
    one_base_url(text, why);  // which says what is wrong with it
    return std::nullopt;
  }
  target t;
  t.kind = kind_named("internet");
  t.url = urls.front();
  if (urls.size() > 1) t.urls = std::move(urls);
  return t;
}

std::optional<target> lan_target(const std::string &text, int default_port, std::string *why) {
  common::parsed_address a = common::parse_host_port(text, default_port);
  switch (a.fault) {
    case common::address_fault::none:
    {
      target t;
      t.kind = kind_named("lan");
      t.host = a.where.host;
      t.port = a.where.port;
      return t;
    }
    case common::address_fault::bad_port:
      *why = "--lan takes HOST or HOST:PORT with a port from 1 to 65535, not '" + text + "'";
      break;
    case common::address_fault::no_host:
    case common::address_fault::no_port:
      *why = "--lan takes HOST or HOST:PORT, not '" + text + "'";
      break;
  }
  return std::nullopt;
}

std::vector<std::string> known_targets(const std::string &given, const std::vector<std::string> &known,
                                       int default_port) {
  std::vector<std::string> candidates = {given};
  std::string why;
  const std::optional<target> as_lan = lan_target(given, default_port, &why);
  if (as_lan) candidates.push_back(as_lan->name());
  if (auto t = internet_target(given, &why)) candidates.push_back(t->name());
  for (const std::string &c : candidates) {
    if (std::find(known.begin(), known.end(), c) != known.end()) return {c};
  }
  // a host given without its port: every port it was tested on
  std::vector<std::string> same_host;
  const std::optional<target> other_default = lan_target(given, default_port == 1 ? 2 : 1, &why);
  const bool port_given = as_lan && other_default && other_default->port == as_lan->port;
  if (!as_lan || port_given) return same_host;
  for (const std::string &k : known) {
    std::optional<target> t = lan_target(k, default_port, &why);
    if (t && t->host == as_lan->host && t->name() == k) same_host.push_back(k);
  }
  return same_host;
}

std::optional<std::string> known_target(const std::string &given,
                                        const std::vector<std::string> &known, int default_port) {
  std::vector<std::string> found = known_targets(given, known, default_port);
  if (found.size() != 1) return std::nullopt;
  return found.front();
}

namespace {

// One measurement through the library: a wrong server, a stall or a
// transfer that moved nothing comes back as a failure, never as figures.
common::measured_run measure(velkor_options &run, const run_context &c, unsigned figures) {
  run.probes = c.probes ? 1 : 0;
  velkor_measure(&run, nullptr, nullptr);
  common::measured_run m = common::read_result(velkor_measure_json(), figures);
  if (!m.unsettled.empty()) c.note(m.unsettled);
  if (!m.drained.empty()) c.note(m.drained);
  return m;
}

// The figures of the run that it measured, and its error for the rest.
void keep(const common::measured_run &m, result_row &r) {
  r.loaded = m.loaded;
  r.error = m.error;
  for (const run_figure *f : transfer_figures()) {
    for (common::figure which : common::kFigures) {
      if ((m.measured & which) && std::string_view(f->column) == common::member_of(which)) {
        f->set(r, m.number(f->column));
      }
    }
  }
}

void run_internet(const target &t, const run_context &c, result_row &r) {
  velkor_options run;
  velkor_options_init(&run);
  std::vector<const char *> urls;
  if (t.urls.size() > 1 && t.rotate) {
    run.url = t.urls[t.next++ % t.urls.size()].c_str();  // the next in turn
  } else if (t.urls.size() > 1) {
    for (const std::string &u : t.urls) urls.push_back(u.c_str());
    urls.push_back(nullptr);
    run.urls = urls.data();  // the nearest
  } else {
    run.url = t.url.c_str();
  }
  run.family = t.family.empty() ? nullptr : t.family.c_str();
  common::measured_run m = measure(run, c, common::kInternet);
  if (!m.proxy.empty()) {
    c.note("runs against " + t.url + " go through the proxy " + m.proxy + " (from " +
           m.proxy_variable + "); --no-proxy goes direct");
  }
  // a run that failed keeps no figure: the internet test's are one verdict
  if (!m.complete()) {
    r.loaded = m.loaded;
    r.error = m.error;
    return;
  }
  keep(m, r);
}

void run_lan(const target &t, const run_context &c, result_row &r) {
  velkor_options run;
  velkor_options_init(&run);
  run.host = t.host.c_str();
  run.port = t.port;
  run.duration_ms = c.lan_duration_ms;
  common::measured_run m = measure(run, c, common::kLan);
  if (m.code == VELKOR_E_SILENT && m.measured == 0 && c.answered_before) {
    r.loaded = m.loaded;
    r.error = t.name() + " stopped answering: the velkor server there answered before, and now "
              "accepts the connection but does not answer the ping";
    return;
  }
  // a transfer that failed keeps no figure, whatever the library measured of it
  keep(m, r);
}

std::optional<target> parsed_internet(const std::string &text, int, std::string *why) {
  return internet_target(text, why);
}

std::optional<target> parsed_responsiveness(const std::string &text, int, std::string *why) {
  std::optional<target> t = internet_target(text, why);
  if (!t) {
    *why = "--responsiveness" + why->substr(why->find(':') == std::string::npos ? 0 : why->find(':'));
    return std::nullopt;
  }
  if (t->urls.size() > 1) {
    *why = "--responsiveness takes one URL a target, not several";
    return std::nullopt;
  }
  t->kind = kind_named("responsiveness");
  return t;
}

// The draft's test, its directions in turn: the run keeps the test's one
// figure and its confidence, as the library's result gives them.
void run_responsiveness(const target &t, const run_context &c, result_row &r) {
  velkor_options run;
  velkor_options_init(&run);
  run.url = t.url.c_str();
  run.test = "responsiveness";
  velkor_measure(&run, nullptr, nullptr);
  common::measured_run m = common::read_result(velkor_measure_json(), 0);
  if (!m.unsettled.empty()) c.note(m.unsettled);
  if (!m.complete()) {
    r.error = m.error;
    return;
  }
  const common::json_value *rpm = m.all.find("responsiveness");
  const common::json_value *figure = rpm ? rpm->find("rpm") : nullptr;
  const common::json_value *confidence = rpm ? rpm->find("confidence") : nullptr;
  if (!figure || figure->kind != common::json_value::number) return;
  common::loaded_latency l;
  l.rpm = figure->num;
  if (confidence && confidence->kind == common::json_value::string) l.rpm_confidence = confidence->text;
  r.loaded = l;
}

}  // namespace

const std::vector<test_kind> &test_kinds() {
  static const std::vector<test_kind> kinds = {
      {"internet", "URL",
       "an internet test target; \"URL URL...\" (quoted, a space between) is one target of "
       "several servers, the nearest measured each run",
       parsed_internet, common::kInternet & ~common::kDuration, run_internet},
      {"lan", "HOST[:PORT]", "a LAN test target", lan_target, common::kLan & ~common::kDuration,
       run_lan},
      {"responsiveness", "URL",
       "a responsiveness test target: the IETF draft's test, its download and upload in turn "
       "(best every hour or more: it loads the link for most of a minute)",
       parsed_responsiveness, 0, run_responsiveness},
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
  r.started_ms = common::unix_now_ms();
  r.target = t.name();
  r.kind = t.kind->name;
  auto start = std::chrono::steady_clock::now();
  t.kind->run(t, run_context{lan_duration_ms, probes, stop, note, answered_before}, r);
  if (stop.load()) return std::nullopt;
  r.duration_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - start)
                      .count();
  r.snapshot = velkor_measure_json();  // the run's result, as the library wrote it
  return r;
}

}  // namespace velkor::monitor
