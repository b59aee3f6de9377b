#include "alerts/rules.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <strings.h>
#include <utility>
#include <vector>

namespace velkor::monitor {

namespace {

// "a rule is FIGURE<N UNIT or ... (ping, download_latency and
// upload_latency in ms; download and upload in Mbit/s; loss in %) ...":
// the figures rules watch, by unit, in the table's order.
std::string rule_forms() {
  std::vector<std::pair<std::string, std::vector<std::string>>> by_unit;
  for (const run_figure &f : run_figures()) {
    if (!f.alert_title) continue;
    auto it = std::find_if(by_unit.begin(), by_unit.end(),
                           [&](const auto &u) { return u.first == f.unit; });
    if (it == by_unit.end()) it = by_unit.insert(by_unit.end(), {f.unit, {}});
    it->second.push_back(f.name);
  }
  std::string units;
  for (const auto &[unit, names] : by_unit) {
    if (!units.empty()) units += "; ";
    for (std::size_t i = 0; i < names.size(); ++i) {
      units += (i == 0 ? "" : i + 1 == names.size() ? " and " : ", ") + names[i];
    }
    units += " in " + unit;
  }
  return "a rule is FIGURE<N UNIT or FIGURE>N UNIT (" + units +
         "), or the same with N% of the target's 7-day median (download<70%), or 'failed'; "
         "then, if need be, 'for N runs' and 'on TARGET'";
}

// The shortest text without an exponent that reads back as the same
// double: "400", "2.5", "1000000".
std::string shortest(double v) {
  char out[400];
  return std::string(out, std::to_chars(out, out + sizeof out, v, std::chars_format::fixed).ptr);
}

struct cursor {
  std::string_view rest;

  void skip_spaces() {
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  }
  bool done() {
    skip_spaces();
    return rest.empty();
  }
  // The next run of characters up to a space.
  std::string_view word() {
    skip_spaces();
    std::size_t n = 0;
    while (n < rest.size() && rest[n] != ' ' && rest[n] != '\t') ++n;
    std::string_view w = rest.substr(0, n);
    rest.remove_prefix(n);
    return w;
  }
  // A name: letters, digits and underscores.
  std::string_view name() {
    skip_spaces();
    std::size_t n = 0;
    while (n < rest.size() && (std::isalnum(static_cast<unsigned char>(rest[n])) || rest[n] == '_')) {
      ++n;
    }
    std::string_view w = rest.substr(0, n);
    rest.remove_prefix(n);
    return w;
  }
  std::optional<double> number() {
    skip_spaces();
    if (rest.empty() || !(std::isdigit(static_cast<unsigned char>(rest.front())) || rest.front() == '.')) {
      return std::nullopt;
    }
    double v = 0;
    auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), v,
                                     std::chars_format::fixed);
    if (ec != std::errc() || !std::isfinite(v)) return std::nullopt;
    rest.remove_prefix(static_cast<std::size_t>(end - rest.data()));
    return v;
  }
};

bool same_word(std::string_view a, const char *b) {
  return a.size() == std::char_traits<char>::length(b) && ::strncasecmp(a.data(), b, a.size()) == 0;
}

// The condition: "failed", or a figure, '<' or '>', a number and a unit.
bool read_condition(cursor &c, alert_rule &r, std::string &fault) {
  std::string_view name = c.name();
  if (same_word(name, "failed")) return true;
  const run_figure *found = nullptr;
  for (const run_figure &f : run_figures()) {
    if (f.alert_title && same_word(name, f.name)) found = &f;
  }
  if (!found) {
    fault = name.empty() ? "it names no figure" : "'" + std::string(name) + "' is not a figure";
    return false;
  }
  r.figure = found;
  c.skip_spaces();
  if (c.rest.empty() || (c.rest.front() != '<' && c.rest.front() != '>')) {
    fault = std::string(found->name) + " takes < or > and a threshold";
    return false;
  }
  r.above = c.rest.front() == '>';
  c.rest.remove_prefix(1);
  std::optional<double> n = c.number();
  if (!n) {
    fault = std::string(found->name) + " takes a number after " + (r.above ? ">" : "<");
    return false;
  }
  r.threshold = *n;
  const cursor before_unit = c;
  std::string_view unit = c.word();
  if ((unit.empty() || same_word(unit, "for") || same_word(unit, "on")) && found->count) {
    c = before_unit;  // a count's unit may be left out: rpm<300
    return true;
  }
  if (unit.empty() || same_word(unit, "for") || same_word(unit, "on")) {
    fault = "add a unit: " + std::string(found->name) + (r.above ? ">" : "<") + shortest(*n) +
            found->unit + (found->column ? " (or " + std::string(found->name) +
                                               (r.above ? ">" : "<") + shortest(*n) +
                                               "% of its 7-day median)"
                                         : std::string());
    return false;
  }
  if (same_word(unit, "%") && found->column) {
    r.relative = true;
    if (r.threshold <= 0) {
      fault = "a share of the median is more than 0%";
      return false;
    }
    return true;
  }
  if (!same_word(unit, found->unit)) {
    fault = std::string(found->name) + " is in " + found->unit +
            (found->column ? std::string(", or in % of its 7-day median") : std::string()) +
            ", not '" + std::string(unit) + "'";
    return false;
  }
  if (found->share && r.threshold > 100) {
    fault = std::string(found->name) + " is a share of the probes' segments, from 0% to 100%";
    return false;
  }
  return true;
}

// What may follow the condition: "for N runs" and "on TARGET", in either
// order, each once.
bool read_clauses(cursor &c, alert_rule &r, std::string &fault) {
  bool gave_runs = false;
  while (!c.done()) {
    std::string_view w = c.word();
    if (same_word(w, "for") && !gave_runs) {
      std::optional<double> n = c.number();
      std::string_view runs = c.word();
      if (!n || *n < 1 || *n > 1000 || *n != std::floor(*n) ||
          !(same_word(runs, "runs") || same_word(runs, "run"))) {
        fault = "'for' takes a whole number of runs from 1 to 1000: 'for 3 runs'";
        return false;
      }
      r.runs = static_cast<int>(*n);
      gave_runs = true;
    } else if (same_word(w, "on") && r.target.empty()) {
      std::string_view target = c.word();
      if (target.empty()) {
        fault = "'on' takes a target as the monitor names it: HOST:PORT or a base URL";
        return false;
      }
      r.target = std::string(target);
    } else {
      fault = "'" + std::string(w) + "' is not understood there";
      return false;
    }
  }
  return true;
}

std::string with_unit(double v, const char *unit, int decimals) {
  return figure_text(v, decimals) + (unit[0] == '%' ? "" : " ") + unit;
}

}  // namespace

double figure_rounded(double v, int decimals) {
  return std::strtod(figure_text(v, decimals).c_str(), nullptr);
}

std::string figure_text(double v, int decimals) {
  char out[64];
  std::snprintf(out, sizeof out, "%.*f", decimals, v);
  std::string s = out;
  if (s.find('.') != std::string::npos) {
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
  }
  return s;
}

std::string alert_rule::text() const {
  std::string out = figure_name();
  if (figure) {
    out += above ? '>' : '<';
    out += shortest(threshold) + (relative ? "%" : figure->count ? "" : figure->unit);
  }
  if (runs != kDefaultRuns) out += " for " + std::to_string(runs) + (runs == 1 ? " run" : " runs");
  return out;
}

std::string alert_rule::alertname() const {
  if (!figure) return "VelkorRunFailed";
  return std::string("Velkor") + figure->alert_title + (above ? "High" : "Low");
}

std::optional<alert_rule> parse_rule(std::string_view text, std::string *why) {
  alert_rule r;
  cursor c{text};
  std::string_view written = text;
  while (!written.empty() && std::isspace(static_cast<unsigned char>(written.front()))) {
    written.remove_prefix(1);
  }
  while (!written.empty() && std::isspace(static_cast<unsigned char>(written.back()))) {
    written.remove_suffix(1);
  }
  r.written = std::string(written);
  std::string fault;
  if (!read_condition(c, r, fault) || !read_clauses(c, r, fault)) {
    *why = "--alert '" + std::string(text) + "': " + fault + "; " + rule_forms();
    return std::nullopt;
  }
  return r;
}

std::optional<std::vector<alert_rule>> parse_rules(std::string_view text, std::string *why) {
  const std::string whole(text);
  std::vector<alert_rule> out;
  while (!text.empty()) {
    const std::size_t semicolon = text.find(';');
    std::string_view one = text.substr(0, semicolon);
    text = semicolon == std::string_view::npos ? std::string_view() : text.substr(semicolon + 1);
    while (!one.empty() && (one.front() == ' ' || one.front() == '\t' || one.front() == '\n')) {
      one.remove_prefix(1);
    }
    while (!one.empty() && (one.back() == ' ' || one.back() == '\t' || one.back() == '\n')) {
      one.remove_suffix(1);
    }
    if (one.empty()) continue;
    std::optional<alert_rule> r = parse_rule(one, why);
    if (!r) return std::nullopt;
    out.push_back(*r);
  }
  if (out.empty()) {
    *why = "--alert '" + whole + "' holds no rule; " + rule_forms();
    return std::nullopt;
  }
  return out;
}

verdict judge(const alert_rule &rule, const result_row &run, std::optional<double> median) {
  verdict v;
  if (rule.watches_failure()) {
    v.state = run.ok() ? verdict::good : verdict::breach;
    v.summary = run.ok() ? "the run succeeded" : "the run failed: " + run.error;
    return v;
  }
  if (!run.ok()) return v;  // a failure has no figures to judge
  v.value = rule.figure->of(run);
  if (!v.value) return v;
  const char *unit = rule.unit();
  const int decimals = rule.figure->decimals;
  std::string of = "";
  if (rule.relative) {
    if (!median) return v;
    v.threshold = *median * rule.threshold / 100;
    of = " (" + shortest(rule.threshold) + "% of its 7-day median, " + with_unit(*median, unit, decimals) + ")";
  } else {
    v.threshold = rule.threshold;
  }
  const bool breach = rule.above ? *v.value > *v.threshold : *v.value < *v.threshold;
  v.state = breach ? verdict::breach : verdict::good;
  v.summary = std::string(rule.figure_name()) + " " + with_unit(*v.value, unit, decimals);
  if (breach) {
    v.summary += std::string(rule.above ? ", above " : ", below ") +
                 with_unit(*v.threshold, unit, decimals) + of;
  }
  return v;
}

}  // namespace velkor::monitor
