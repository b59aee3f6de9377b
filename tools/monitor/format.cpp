#include "format.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "clock.h"
#include "figures.h"
#include "json.h"
#include "kinds.h"
#include "result.h"

namespace velkor::monitor {

using common::printable;
using common::utc_text;

namespace {

std::string number(const std::optional<double> &v, int decimals) {
  if (!v) return "";
  char out[32];
  std::snprintf(out, sizeof out, "%.*f", decimals, *v);
  return out;
}


// The shortest text that reads back as the same double, for programs:
// 0.1345, not 0.13450000000000001.
std::string shortest(const std::optional<double> &v) {
  std::string out;
  if (v) common::append_json_number(out, v);
  return out == "null" ? "" : out;
}

// A CSV field, quoted when it holds a separator, a quote or a line break.
std::string csv_field(const std::string &s) {
  if (s.find_first_of(",\"\r\n") == std::string::npos) return s;
  std::string out = "\"";
  for (char c : s) out += c == '"' ? std::string("\"\"") : std::string(1, c);
  return out + "\"";
}

std::optional<double> rpm_of(const result_row &r) { return r.loaded ? r.loaded->rpm : std::nullopt; }

// What a run's ping is, by the figures its kind yields.
const char *ping_is(const result_row &r) {
  const test_kind *k = kind_named(r.kind);
  return common::what_ping_is(k && k->yields("jitter") ? common::kInternet : common::kLan);
}

std::optional<double> idle_of(const result_row &r) {
  return r.loaded ? r.loaded->idle.median_ms : std::nullopt;
}

std::optional<double> load_median_of(const result_row &r) {
  return r.loaded ? r.loaded->under_load_ms() : std::nullopt;
}

}  // namespace

std::string log_line(const result_row &r) {
  std::string line = utc_text(r.started_ms) + " " + r.kind + " " + printable(r.target) + ":";
  bool first = true;
  // where probes ran, the idle round trip leads, and the ping is named for what it is
  const std::optional<double> idle = r.loaded ? r.loaded->idle.median_ms : std::nullopt;
  if (idle) {
    line += " latency " + number(idle, 3) + " ms";
    first = false;
  }
  for (const run_figure *f : transfer_figures()) {
    const std::optional<double> v = f->of(r);
    if (!v) continue;
    std::string name = f->name;
    if (idle && name == "ping") name += std::string(" (") + ping_is(r) + ")";
    line += std::string(first ? " " : ", ") + name + " " + number(v, f->decimals) + " " + f->unit;
    first = false;
  }
  if (r.ok() && r.loaded) {
    if (auto worst = r.loaded->under_load_ms()) line += ", under load " + number(worst, 3) + " ms";
    if (r.loaded->rpm) line += ", " + number(r.loaded->rpm, 0) + " RPM";
  }
  if (!r.ok()) line += (first ? " failed: " : "; failed: ") + printable(r.error);
  return line;
}

std::string history_table(const std::vector<result_row> &rows) {
  std::string out;
  char line[512];
  std::snprintf(line, sizeof line, "%-20s %-8s %9s %9s %9s %11s %11s %9s %6s  %s\n",
                "time (UTC)", "kind", "idle ms", "ping ms", "jitter ms", "down Mbit/s",
                "up Mbit/s", "loaded ms", "RPM", "target / result");
  out += line;
  for (const result_row &r : rows) {
    std::snprintf(line, sizeof line, "%-20s %-8s %9s %9s %9s %11s %11s %9s %6s  %s\n",
                  utc_text(r.started_ms).c_str(), r.kind.c_str(), number(idle_of(r), 3).c_str(),
                  number(r.ping_ms, 3).c_str(),
                  number(r.jitter_ms, 3).c_str(), number(r.download_mbps, 2).c_str(),
                  number(r.upload_mbps, 2).c_str(), number(load_median_of(r), 3).c_str(),
                  number(rpm_of(r), 0).c_str(), printable(r.target).c_str());
    out += line;
    if (!r.ok()) out += std::string(100, ' ') + "failed: " + printable(r.error) + "\n";
  }
  return out;
}

namespace {

// The figures derived from others that history's row holds at its top
// ("loss_percent"), each in thousandths, as the probes' figures are.
const std::vector<const run_figure *> &derived_members() {
  static const std::vector<const run_figure *> figures = [] {
    std::vector<const run_figure *> out;
    for (const run_figure &f : run_figures()) {
      if (!f.column && f.member && !std::strchr(f.member, '.')) out.push_back(&f);
    }
    return out;
  }();
  return figures;
}

// Such a figure as history writes it.
std::optional<double> derived_value(const run_figure &f, const result_row &r) {
  const std::optional<double> v = f.of(r);
  return v ? std::optional<double>(std::round(*v * 1000) / 1000) : v;
}

}  // namespace

std::string history_csv_header() {
  // every figure history's JSON has, each as it writes it
  std::string out = "time,kind,target";
  for (const run_figure *f : transfer_figures()) out += std::string(",") + f->column;
  out += ",run_duration_ms,error";
  for (const char *load : common::kLoadNames) {
    for (const common::latency_member &m : common::latency_members()) {
      if (m.summed) continue;
      out += std::string(",") + load + "_" + m.name;
    }
  }
  for (const common::loaded_member &m : common::loaded_members()) out += std::string(",") + m.name;
  for (const run_figure *f : derived_members()) out += std::string(",") + f->member;
  return out + ",server,family,address\n";
}

std::string history_csv_row(const result_row &r) {
  std::string out = utc_text(r.started_ms) + "," + r.kind + "," + csv_field(r.target);
  for (const run_figure *f : transfer_figures()) out += "," + shortest(f->of(r));
  out += "," + std::to_string(r.duration_ms) + "," + csv_field(r.error);
  for (common::load which : common::kLoads) {
    for (const common::latency_member &m : common::latency_members()) {
      if (m.summed) continue;
      out += "," + (r.loaded ? shortest(m.of(r.loaded->of(which))) : std::string());
    }
  }
  for (const common::loaded_member &m : common::loaded_members()) {
    out += "," + (r.loaded ? shortest(m.of(*r.loaded)) : std::string());
  }
  for (const run_figure *f : derived_members()) out += "," + shortest(derived_value(*f, r));
  const run_route route = route_of_run(r);
  return out + "," + csv_field(route.server) + "," + route.family + "," + csv_field(route.address) +
         "\n";
}

std::string history_csv(const std::vector<result_row> &rows) {
  std::string out = history_csv_header();
  for (const result_row &r : rows) out += history_csv_row(r);
  return out;
}

void append_row_json(std::string &out, const result_row &r) {
  out += "{\"time\":\"";
  out += utc_text(r.started_ms);
  out += "\",\"started_ms\":";
  common::append_json_integer(out, r.started_ms);
  out += ",\"kind\":";
  out += common::json_quoted(r.kind);
  out += ",\"target\":";
  out += common::json_quoted(r.target);
  for (const run_figure *f : transfer_figures()) {
    out += ",\"" + std::string(f->column) + "\":";
    common::append_json_number(out, f->of(r));
  }
  out += ",\"run_duration_ms\":";
  common::append_json_integer(out, r.duration_ms);
  out += ",\"loaded\":";
  out += r.loaded ? common::loaded_json(*r.loaded) : "null";
  for (const run_figure *f : derived_members()) {
    out += ",\"" + std::string(f->member) + "\":";
    common::append_json_number(out, derived_value(*f, r));
  }
  // the server measured, of several; the family and address it reached
  const run_route route = route_of_run(r);
  for (const auto &[name, value] : {std::pair<const char *, const std::string &>{"server", route.server},
                                    {"family", route.family},
                                    {"address", route.address}}) {
    out += ",\"" + std::string(name) + "\":";
    out += value.empty() ? "null" : common::json_quoted(value);
  }
  if (r.ok()) {
    out += ",\"ok\":true,\"error\":null}";
  } else {
    out += ",\"ok\":false,\"error\":";
    out += common::json_quoted(r.error);
    out += '}';
  }
}

// Built by appending into one string: the API sends thousands of these.
std::string history_json(const std::vector<result_row> &rows) {
  std::string out;
  out.reserve(rows.size() * 240 + 4);
  out += '[';
  for (const result_row &r : rows) {
    if (out.size() > 1) out += ',';
    append_row_json(out, r);
  }
  out += "]\n";
  return out;
}

namespace {

std::optional<double> number_member(const common::json_value &o, const char *name) {
  const common::json_value *v = o.find(name);
  if (!v || v->kind != common::json_value::number) return std::nullopt;
  return v->num;
}

std::string text_member(const common::json_value &o, const char *name) {
  const common::json_value *v = o.find(name);
  return v && v->kind == common::json_value::string ? v->text : std::string();
}

std::optional<std::int64_t> integer_member(const common::json_value &o, const char *name) {
  std::optional<double> v = number_member(o, name);
  if (!v) return std::nullopt;
  return static_cast<std::int64_t>(*v);
}

common::loaded_latency loaded_from_json(const common::json_value &o) {
  common::loaded_latency l;
  for (common::load which : common::kLoads) {
    const common::json_value *f = o.find(common::name_of(which));
    if (!f || f->kind != common::json_value::object) continue;
    common::latency_figures &out = l.of(which);
    out.median_ms = number_member(*f, "median_ms");
    out.p90_ms = number_member(*f, "p90_ms");
    out.samples = static_cast<int>(number_member(*f, "samples").value_or(0));
    out.probes = static_cast<int>(number_member(*f, "probes").value_or(0));
    out.lost = static_cast<int>(number_member(*f, "lost").value_or(0));
    if (auto n = number_member(*f, "segments")) out.segments = static_cast<int>(*n);
    if (auto n = number_member(*f, "retransmitted")) out.retransmitted = static_cast<int>(*n);
    out.tls_median_ms = number_member(*f, "tls_median_ms");
    out.tls_samples = static_cast<int>(number_member(*f, "tls_samples").value_or(0));
  }
  l.rpm = number_member(o, "rpm");
  return l;
}

}  // namespace

namespace {

// The parts of a run's stored result a history row gives (what its
// connections moved, its server, family and address), as the library's
// result has them: a row read back from an API has no result of its own.
std::string facts_as_result(const common::json_value &row) {
  std::string out;
  const std::optional<double> sent = number_member(row, "bytes_sent");
  const std::optional<double> received = number_member(row, "bytes_received");
  if (sent && received) {
    out += "\"bytes\":{\"total\":{\"sent\":";
    common::append_json_number(out, sent);
    out += ",\"received\":";
    common::append_json_number(out, received);
    out += "}}";
  }
  for (const char *name : {"server", "family", "address"}) {
    const std::string value = text_member(row, name);
    if (value.empty()) continue;
    out += (out.empty() ? "\"" : ",\"") + std::string(name) + "\":" + common::json_quoted(value);
  }
  return out.empty() ? "" : "{" + out + "}";
}

}  // namespace

std::optional<std::vector<result_row>> rows_from_json(const std::string &text) {
  std::optional<common::json_value> all = common::parse_json(text);
  if (!all || all->kind != common::json_value::array) return std::nullopt;
  std::vector<result_row> rows;
  for (const common::json_value &item : all->items) {
    if (item.kind != common::json_value::object) return std::nullopt;
    auto text_of = [&](const char *name) { return text_member(item, name); };
    auto number_of = [&](const char *name) { return number_member(item, name); };
    result_row r;
    r.started_ms = static_cast<std::int64_t>(number_of("started_ms").value_or(0));
    r.kind = text_of("kind");
    r.target = text_of("target");
    for (const run_figure *f : transfer_figures()) {
      if (auto v = number_of(f->column)) f->set(r, *v);
    }
    // (an earlier monitor named it duration_ms)
    r.duration_ms = static_cast<std::int64_t>(
        number_of("run_duration_ms").value_or(number_of("duration_ms").value_or(0)));
    if (const common::json_value *loaded = item.find("loaded");
        loaded && loaded->kind == common::json_value::object) {
      r.loaded = loaded_from_json(*loaded);
    }
    const common::json_value *ok = item.find("ok");
    r.error = ok && ok->kind == common::json_value::boolean && ok->flag ? "" : text_of("error");
    if (r.error.empty() && !(ok && ok->flag)) r.error = "failed";
    r.snapshot = facts_as_result(item);
    rows.push_back(std::move(r));
  }
  return rows;
}

namespace {

void append_optional_integer(std::string &out, const std::optional<std::int64_t> &v) {
  if (v) {
    common::append_json_integer(out, *v);
  } else {
    out += "null";
  }
}

void append_optional_time(std::string &out, const std::optional<std::int64_t> &ms) {
  out += ms ? common::json_quoted(utc_text(*ms)) : "null";
}

}  // namespace

void append_alert_json(std::string &out, const alert &a, bool with_delivery) {
  out += "{\"id\":";
  common::append_json_integer(out, a.id);
  out += ",\"alertname\":" + common::json_quoted(a.alertname);
  out += ",\"rule\":" + common::json_quoted(a.rule);
  out += ",\"target\":" + common::json_quoted(a.target);
  out += ",\"kind\":" + common::json_quoted(a.kind);
  out += ",\"firing\":";
  out += a.firing() ? "true" : "false";
  out += ",\"started\":";
  append_optional_time(out, a.started_ms);
  out += ",\"started_ms\":";
  common::append_json_integer(out, a.started_ms);
  out += ",\"ended\":";
  append_optional_time(out, a.ended_ms);
  out += ",\"ended_ms\":";
  append_optional_integer(out, a.ended_ms);
  out += ",\"value\":";
  common::append_json_number(out, a.value);
  out += ",\"threshold\":";
  common::append_json_number(out, a.threshold);
  out += ",\"unit\":";
  out += a.unit.empty() ? "null" : common::json_quoted(a.unit);  // a failed run's alert has none
  out += ",\"summary\":" + common::json_quoted(a.summary);
  out += ",\"cause\":" + common::json_quoted(a.cause);
  if (with_delivery) {
    out += ",\"last_delivery_ms\":";
    append_optional_integer(out, a.last_delivery_ms);
  }
  out += '}';
}

std::string alerts_json(const std::vector<alert> &alerts) {
  std::string out = "[";
  for (const alert &a : alerts) {
    if (out.size() > 1) out += ',';
    append_alert_json(out, a, true);
  }
  return out + "]";
}

std::optional<std::vector<alert>> alerts_from_json(const std::string &text) {
  std::optional<common::json_value> page = common::parse_json(text);
  const common::json_value *all = page ? page->find("alerts") : nullptr;
  if (!all || all->kind != common::json_value::array) return std::nullopt;
  std::vector<alert> out;
  for (const common::json_value &item : all->items) {
    if (item.kind != common::json_value::object) return std::nullopt;
    auto text_of = [&](const char *name) { return text_member(item, name); };
    auto integer_of = [&](const char *name) { return integer_member(item, name); };
    alert a;
    a.id = integer_of("id").value_or(0);
    a.alertname = text_of("alertname");
    a.rule = text_of("rule");
    a.target = text_of("target");
    a.kind = text_of("kind");
    a.started_ms = integer_of("started_ms").value_or(0);
    a.ended_ms = integer_of("ended_ms");
    a.value = number_member(item, "value");
    a.threshold = number_member(item, "threshold");
    a.unit = text_of("unit");
    a.summary = text_of("summary");
    a.cause = text_of("cause");
    a.last_delivery_ms = integer_of("last_delivery_ms");
    out.push_back(std::move(a));
  }
  return out;
}

std::string alerts_table(const std::vector<alert> &alerts) {
  std::string out;
  char line[256];
  std::snprintf(line, sizeof line, "%-20s %-20s %-8s %-26s %s\n", "since (UTC)", "resolved (UTC)",
                "kind", "rule", "target / summary");
  out += line;
  for (const alert &a : alerts) {
    std::snprintf(line, sizeof line, "%-20s %-20s %-8s %-26s %s\n", utc_text(a.started_ms).c_str(),
                  a.ended_ms ? utc_text(*a.ended_ms).c_str() : "firing", a.kind.c_str(),
                  printable(a.rule).c_str(), printable(a.target).c_str());
    out += line;
    out += "  " + printable(a.summary) + "\n";
  }
  if (alerts.empty()) out += "(no alerts)\n";
  return out;
}

}  // namespace velkor::monitor
