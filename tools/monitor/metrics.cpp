#include "metrics.h"

#include <cstdio>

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
    l.ping_ms = r.ping_ms;
    l.jitter_ms = r.jitter_ms;
    l.download_mbps = r.download_mbps;
    l.upload_mbps = r.upload_mbps;
  }
  ++runs_[{r.target, r.kind, r.ok() ? "success" : "failure"}];
}

void metrics::count_store_failure() {
  std::lock_guard lock(mutex_);
  ++store_failures_;
}

namespace {

std::string number(double v) {
  char out[40];
  std::snprintf(out, sizeof out, "%.17g", v);
  return out;
}

void family(std::string &out, const char *name, const char *type, const char *help) {
  out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

std::string metrics::exposition(const std::string &version) const {
  std::lock_guard lock(mutex_);
  std::string out;
  auto labels = [](const std::pair<std::string, std::string> &key) {
    return "{target=\"" + escaped_label(key.first) + "\",kind=\"" + escaped_label(key.second) + "\"}";
  };
  // the library's figures are ms and Mbit/s; Prometheus wants seconds and bytes
  struct gauge {
    const char *name;
    const char *help;
    std::optional<double> last_figures::*field;
    double scale;
  };
  const gauge gauges[] = {
      {"velkor_ping_seconds", "Mean round trip of the last successful run.",
       &last_figures::ping_ms, 1e-3},
      {"velkor_jitter_seconds", "Jitter of the last successful internet run.",
       &last_figures::jitter_ms, 1e-3},
      {"velkor_download_bytes_per_second", "Download rate of the last successful run.",
       &last_figures::download_mbps, 1e6 / 8},
      {"velkor_upload_bytes_per_second",
       "Upload rate of the last successful run, as the receiver acknowledged it.",
       &last_figures::upload_mbps, 1e6 / 8},
  };
  for (const gauge &g : gauges) {
    family(out, g.name, "gauge", g.help);
    for (const auto &[key, l] : last_) {
      if (l.*g.field) out += g.name + labels(key) + " " + number(*(l.*g.field) * g.scale) + "\n";
    }
  }
  family(out, "velkor_last_run_timestamp_seconds", "gauge", "When the last run started.");
  for (const auto &[key, l] : last_) {
    out += "velkor_last_run_timestamp_seconds" + labels(key) + " " +
           number(static_cast<double>(l.last_run_ms) / 1000) + "\n";
  }
  family(out, "velkor_last_success_timestamp_seconds", "gauge",
         "When the last successful run started.");
  for (const auto &[key, l] : last_) {
    if (l.last_success_ms) {
      out += "velkor_last_success_timestamp_seconds" + labels(key) + " " +
             number(static_cast<double>(l.last_success_ms) / 1000) + "\n";
    }
  }
  family(out, "velkor_run_duration_seconds", "gauge", "How long the last run took.");
  for (const auto &[key, l] : last_) {
    out += "velkor_run_duration_seconds" + labels(key) + " " +
           number(static_cast<double>(l.duration_ms) / 1000) + "\n";
  }
  family(out, "velkor_up", "gauge", "1 when the target's last run succeeded.");
  for (const auto &[key, l] : last_) {
    out += "velkor_up{target=\"" + escaped_label(key.first) + "\"} " + (l.up ? "1" : "0") + "\n";
  }
  family(out, "velkor_runs_total", "counter", "Runs since the monitor started, by result.");
  for (const auto &[key, n] : runs_) {
    out += "velkor_runs_total{target=\"" + escaped_label(std::get<0>(key)) + "\",kind=\"" +
           escaped_label(std::get<1>(key)) + "\",result=\"" + std::get<2>(key) + "\"} " +
           std::to_string(n) + "\n";
  }
  family(out, "velkor_store_write_failures_total", "counter",
         "Results that could not be written to the database.");
  out += "velkor_store_write_failures_total " + std::to_string(store_failures_) + "\n";
  family(out, "velkor_build_info", "gauge", "The velkor library the monitor runs.");
  out += "velkor_build_info{version=\"" + escaped_label(version) + "\"} 1\n";
  return out;
}

}  // namespace velkor::monitor
