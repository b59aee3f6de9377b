#include "metrics.h"

#include <algorithm>
#include <cmath>
#include <charconv>
#include <string_view>
#include <vector>

#include "figures.h"
#include "json.h"

namespace velkor::monitor {

std::string escaped_label(const std::string &value) {
  std::string out;
  for (char c : value) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

void metrics::record(const result_row &r) {
  std::lock_guard lock(mutex_);
  last_figures &l = last_[{r.target, r.kind}];
  l.last_run_ms = r.started_ms;
  l.duration_ms = r.duration_ms;
  l.up = r.ok();
  if (r.ok()) {
    l.last_success_ms = r.started_ms;
    l.success = r;
    l.success.snapshot.clear();  // not shown, and the largest part of a row
    if (r.loaded) {
      for (common::load which : common::kLoads) {
        const common::latency_figures &f = r.loaded->of(which);
        auto &[sum, count] = round_trips_[{r.target, r.kind, common::name_of(which)}];
        // in whole microseconds, the probes' own resolution, so that the
        // sum of many runs gathers no rounding
        sum += std::llround(f.sum_ms * 1000);
        count += f.samples;
      }
    }
  }
  // what every run moved, failed ones too: what the link was billed for
  if (std::optional<run_bytes> b = bytes_of_run(r)) {
    bytes_[{r.target, r.kind, "sent"}] += b->sent;
    bytes_[{r.target, r.kind, "received"}] += b->received;
  }
  // both results from the first run on, so that a failure rate reads 0,
  // not nothing
  for (const char *result : {"success", "failure"}) runs_[{r.target, r.kind, result}];
  ++runs_[{r.target, r.kind, r.ok() ? "success" : "failure"}];
}

void metrics::set_store_state(const store_state &s) {
  std::lock_guard lock(mutex_);
  store_ = s;
}

metrics::store_state metrics::store() const {
  std::lock_guard lock(mutex_);
  return store_;
}

void metrics::count_store_failure() {
  std::lock_guard lock(mutex_);
  ++store_failures_;
}

void metrics::set_alerts(std::vector<alert_state> states) {
  std::lock_guard lock(mutex_);
  alerts_ = std::move(states);
}

void metrics::count_notification(bool delivered) {
  std::lock_guard lock(mutex_);
  ++(delivered ? notifications_sent_ : notifications_failed_);
}

namespace {

// One metric family: its name, type, help and the one set of labels each
// of its samples carries.
struct family {
  const char *name;
  const char *type;
  const char *help;
  std::vector<const char *> labels;
};

struct sample {
  std::vector<std::string> label_values;  // in the family's order
  double value;
  const char *suffix = "";          // a summary's "_sum" or "_count"
  const char *quantile = nullptr;   // a summary's quantile, after the family's labels
};

// The shortest text that reads back as the same value.
std::string number(double v) {
  char out[40];
  return std::string(out, std::to_chars(out, out + sizeof out, v).ptr);
}

void emit(std::string &out, const family &f, const std::vector<sample> &samples) {
  out += std::string("# HELP ") + f.name + " " + f.help + "\n# TYPE " + f.name + " " + f.type +
         "\n";
  for (const sample &s : samples) {
    out += std::string(f.name) + s.suffix;
    if (!f.labels.empty() || s.quantile) {
      out += '{';
      for (std::size_t i = 0; i < f.labels.size(); ++i) {
        if (i) out += ',';
        out += std::string(f.labels[i]) + "=\"" + escaped_label(s.label_values[i]) + "\"";
      }
      if (s.quantile) out += std::string(f.labels.empty() ? "" : ",") + "quantile=\"" + s.quantile + "\"";
      out += '}';
    }
    out += ' ' + number(s.value) + '\n';
  }
}

using figures = metrics::last_figures;
using target_key = std::pair<std::string, std::string>;

// A family of per-target samples: its declaration, and what one target's
// figures give it (labels after target and kind, and the value).
struct target_family {
  family f;
  void (*rows)(const target_key &, const figures &, std::vector<sample> &);
};

const std::vector<const char *> kTargetLabels = {"target", "kind"};

// as decimals: see the figures' own conversions
std::optional<double> seconds_of(const std::optional<double> &ms) {
  if (!ms) return std::nullopt;
  return common::decimal_scaled(*ms, -3);
}
double seconds(std::int64_t ms) { return static_cast<double>(ms) / 1000; }

void add(std::vector<sample> &out, const target_key &k, std::optional<double> v,
         std::vector<std::string> more = {}, const char *quantile = nullptr) {
  if (!v) return;
  std::vector<std::string> labels = {k.first, k.second};
  labels.insert(labels.end(), more.begin(), more.end());
  out.push_back({std::move(labels), *v, "", quantile});
}

const target_family kTargetFamilies[] = {
    // a summary: the quantiles of the last successful run's probes, and
    // (added by exposition()) every probe round trip since the start
    {{"velkor_latency_seconds", "summary",
      "Round trips of the probes, idle and under load: the last successful run's quantiles, "
      "and all of them since the monitor started.",
      {"target", "kind", "load"}},
     [](const target_key &k, const figures &l, std::vector<sample> &out) {
       if (!l.success.loaded) return;
       for (common::load which : common::kLoads) {
         const common::latency_figures &f = l.success.loaded->of(which);
         const std::string load = common::name_of(which);
         add(out, k, seconds_of(f.median_ms), {load}, "0.5");
         add(out, k, seconds_of(f.p90_ms), {load}, "0.9");
       }
     }},
    {{"velkor_probe_loss_ratio", "gauge",
      "Share of the segments the last successful run's probe connections sent that TCP "
      "sent again, by load: the path's packet loss as TCP saw it.",
      {"target", "kind", "load"}},
     [](const target_key &k, const figures &l, std::vector<sample> &out) {
       if (!l.success.loaded) return;
       for (common::load which : common::kLoads) {
         add(out, k, l.success.loaded->of(which).loss_ratio(),
             {common::name_of(which)});
       }
     }},
    {{"velkor_probe_segments", "gauge",
      "Segments the last successful run's connections sent that TCP would send again if lost, "
      "by load: the count its loss ratio rests on (a few dozen probe segments idle and in the "
      "download, the load connections' thousands in the upload).",
      {"target", "kind", "load"}},
     [](const target_key &k, const figures &l, std::vector<sample> &out) {
       if (!l.success.loaded) return;
       for (common::load which : common::kLoads) {
         const std::optional<int> &n = l.success.loaded->of(which).segments;
         add(out, k, n ? std::optional<double>(*n) : std::nullopt, {common::name_of(which)});
       }
     }},
    {{"velkor_probe_unanswered_ratio", "gauge",
      "Share of the last successful run's probes not answered in time, by load.",
      {"target", "kind", "load"}},
     [](const target_key &k, const figures &l, std::vector<sample> &out) {
       if (!l.success.loaded) return;
       for (common::load which : common::kLoads) {
         const common::latency_figures &f = l.success.loaded->of(which);
         if (f.probes > 0) {
           add(out, k, static_cast<double>(f.lost) / f.probes,
               {common::name_of(which)});
         }
       }
     }},
    {{"velkor_last_run_timestamp_seconds", "gauge", "When the last run started.", kTargetLabels},
     [](const target_key &k, const figures &l, std::vector<sample> &out) {
       add(out, k, seconds(l.last_run_ms));
     }},
    {{"velkor_last_success_timestamp_seconds", "gauge", "When the last successful run started.",
      kTargetLabels},
     [](const target_key &k, const figures &l, std::vector<sample> &out) {
       if (l.last_success_ms) add(out, k, seconds(l.last_success_ms));
     }},
    {{"velkor_run_duration_seconds", "gauge", "How long the last run took.", kTargetLabels},
     [](const target_key &k, const figures &l, std::vector<sample> &out) {
       add(out, k, seconds(l.duration_ms));
     }},
    {{"velkor_up", "gauge", "1 when the target's last run succeeded.", kTargetLabels},
     [](const target_key &k, const figures &l, std::vector<sample> &out) {
       add(out, k, l.up ? 1.0 : 0.0);
     }},
};

const family kRuns{"velkor_runs_total", "counter", "Runs since the monitor started, by result.",
                   {"target", "kind", "result"}};
const family kBytes{"velkor_bytes_total", "counter",
                    "Bytes the runs' connections moved since the monitor started, each way, "
                    "IP and TCP headers included: what a metered link counts.",
                    {"target", "kind", "direction"}};
const family kStoreBytes{"velkor_store_bytes", "gauge",
                         "Size of the results database and its WAL, as of the last run.", {}};
const family kStoreOldest{"velkor_store_oldest_run_timestamp_seconds", "gauge",
                          "When the oldest run the database keeps started.", {}};
const family kStoreWaiting{"velkor_store_waiting_results", "gauge",
                           "Results the database refused, kept in memory until it takes them.",
                           {}};
const family kStoreDropped{"velkor_store_dropped_results_total", "counter",
                           "Results dropped unstored: more waited than the monitor keeps.", {}};
const family kStoreFailures{"velkor_store_write_failures_total", "counter",
                            "Results that could not be written to the database.", {}};
const family kAlertsFiring{"velkor_alerts_firing", "gauge",
                           "1 while the rule's alert for the target fires.",
                           {"target", "kind", "rule"}};
const family kNotificationsSent{"velkor_notifications_sent_total", "counter",
                                "Alert notices a receiver accepted.", {}};
const family kNotificationsFailed{
    "velkor_notifications_failed_total", "counter",
    "Alert deliveries that failed (each is retried) and notices dropped unsent.", {}};
const family kBuildInfo{"velkor_build_info", "gauge", "The velkor library the monitor runs.",
                        {"version"}};

}  // namespace

std::string metrics::exposition(const std::string &version) const {
  std::lock_guard lock(mutex_);
  std::string out;
  for (const run_figure &f : run_figures()) {
    if (!f.metric) continue;
    std::vector<const char *> labels = kTargetLabels;
    if (f.metric_label) labels.push_back(f.metric_label);
    std::vector<sample> samples;
    for (const auto &[key, l] : last_) {
      auto v = f.of(l.success);
      if (!v) continue;
      std::vector<std::string> values = {key.first, key.second};
      if (f.metric_label) values.push_back(f.label_of(l.success));
      samples.push_back({std::move(values), f.in_base_units(*v)});
    }
    emit(out, {f.metric, "gauge", f.metric_help, labels}, samples);
  }
  for (const target_family &t : kTargetFamilies) {
    std::vector<sample> samples;
    for (const auto &[key, l] : last_) {
      t.rows(key, l, samples);
      if (std::string_view(t.f.type) != "summary") continue;
      for (const auto &[load_key, totals] : round_trips_) {
        const auto &[target, kind, load] = load_key;
        if (target != key.first || kind != key.second) continue;
        samples.push_back({{target, kind, load},
                           common::decimal_scaled(static_cast<double>(totals.first), -6), "_sum"});
        samples.push_back({{target, kind, load}, static_cast<double>(totals.second), "_count"});
      }
    }
    // a summary's samples of one label set together: its quantiles, _sum, _count
    std::stable_sort(samples.begin(), samples.end(), [](const sample &a, const sample &b) {
      return a.label_values < b.label_values;
    });
    emit(out, t.f, samples);
  }
  std::vector<sample> runs;
  for (const auto &[key, n] : runs_) {
    runs.push_back({{std::get<0>(key), std::get<1>(key), std::get<2>(key)},
                    static_cast<double>(n)});
  }
  emit(out, kRuns, runs);
  std::vector<sample> moved;
  for (const auto &[key, n] : bytes_) {
    moved.push_back({{std::get<0>(key), std::get<1>(key), std::get<2>(key)}, n});
  }
  emit(out, kBytes, moved);
  emit(out, kStoreFailures, {{{}, static_cast<double>(store_failures_)}});
  emit(out, kStoreBytes, {{{}, static_cast<double>(store_.bytes)}});
  std::vector<sample> oldest;
  if (store_.oldest_run_ms) oldest.push_back({{}, seconds(*store_.oldest_run_ms)});
  emit(out, kStoreOldest, oldest);
  emit(out, kStoreWaiting, {{{}, static_cast<double>(store_.waiting)}});
  emit(out, kStoreDropped, {{{}, static_cast<double>(store_.dropped)}});
  std::vector<sample> alerts;
  for (const alert_state &a : alerts_) {
    alerts.push_back({{a.target, a.kind, a.rule}, a.firing ? 1.0 : 0.0});
  }
  emit(out, kAlertsFiring, alerts);
  emit(out, kNotificationsSent, {{{}, static_cast<double>(notifications_sent_)}});
  emit(out, kNotificationsFailed, {{{}, static_cast<double>(notifications_failed_)}});
  emit(out, kBuildInfo, {{{version}, 1.0}});
  return out;
}

}  // namespace velkor::monitor
