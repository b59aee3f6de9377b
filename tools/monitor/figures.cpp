#include "figures.h"

#include <iterator>

#include "json.h"

namespace velkor::monitor {

namespace {

using common::load;

// A figure the probes measure under one load (L): one of its phase's
// members (M), the median round trip or the median TLS handshake.
using phase_member = std::optional<double> common::latency_figures::*;
constexpr phase_member kRoundTrip = &common::latency_figures::median_ms;
constexpr phase_member kHandshake = &common::latency_figures::tls_median_ms;

template <load L, phase_member M>
std::optional<double> under(const result_row &r) {
  return r.loaded ? r.loaded->of(L).*M : std::nullopt;
}

template <load L, phase_member M>
void set_under(result_row &r, double v) {
  if (!r.loaded) r.loaded.emplace();
  r.loaded->of(L).*M = v;
}

// A phase's loss is a figure once it rests on this many segments: one
// resend then moves it by a third of a point, and 1 % of loss is three
// resends, not a chance one.
constexpr int kEnoughSegments = 300;

// The segments and resends of the phases that sent enough of them to tell
// (the upload, whose own connections send, does; a phase of a few dozen
// probe segments does not); nullopt for a run from before they were counted.
std::optional<std::pair<int, int>> counted_segments(const common::loaded_latency &loaded) {
  int segments = 0, resent = 0;
  for (load l : common::kLoads) {
    const common::latency_figures &f = loaded.of(l);
    if (!f.segments || !f.retransmitted) return std::nullopt;
    if (*f.segments >= kEnoughSegments) {
      segments += *f.segments;
      resent += *f.retransmitted;
    }
  }
  return std::pair{segments, resent};
}

// The segments TCP sent again, as a percentage, over the phases that
// counted enough; a run from before they were counted, by its unanswered
// probes.
std::optional<double> loss_percent(const result_row &run) {
  if (!run.loaded) return std::nullopt;
  if (auto counted = counted_segments(*run.loaded)) {
    const auto [segments, resent] = *counted;
    return segments > 0 ? std::optional(100.0 * resent / segments) : std::nullopt;
  }
  int probes = 0, lost = 0;
  for (load l : common::kLoads) {
    probes += run.loaded->of(l).probes;
    lost += run.loaded->of(l).lost;
  }
  if (probes == 0) return std::nullopt;
  return 100.0 * lost / probes;
}

// None resent of N: under 3 / N, 95 % sure (the rule of three), as the
// tool's table says it.
std::optional<double> loss_bound_percent(const result_row &run) {
  if (!run.loaded) return std::nullopt;
  auto counted = counted_segments(*run.loaded);
  if (!counted || counted->first == 0 || counted->second != 0) return std::nullopt;
  return 100.0 * 3.0 / counted->first;
}

// Scaled as decimals, so that 0.13 ms reads 0.00013 s, as history prints
// it; a megabit is 10^6 bits, and a division by 8 is exact.
double seconds_of(double ms) { return common::decimal_scaled(ms, -3); }
double bytes_of(double mbps) { return common::decimal_scaled(mbps, 6) / 8; }
double as_is(double v) { return v; }

std::optional<double> bytes_sent(const result_row &r) {
  auto b = bytes_of_run(r);
  return b ? std::optional<double>(b->sent) : std::nullopt;
}
std::optional<double> bytes_received(const result_row &r) {
  auto b = bytes_of_run(r);
  return b ? std::optional<double>(b->received) : std::nullopt;
}

constexpr const char *kLoadedChart = "ms under load";
// apart from the round trips: a handshake is CPU as much as the path
constexpr const char *kTlsChart = "ms TLS handshake";

// Each row names its fields: what a row leaves out is none (nullptr,
// false), and a figure no rule watches or no gauge shows says so by
// leaving those out.
const run_figure kFigures[] = {
    {.name = "ping", .unit = "ms", .label = "ping", .column = "ping_ms", .member = "ping_ms",
     .chart = "ms", .decimals = 3, .summarized = true, .alert_title = "Ping",
     .metric = "velkor_ping_seconds", .in_base_units = seconds_of,
     .metric_help =
         "The library's ping of the last successful run: for a LAN target a new connection and "
         "a one-byte exchange (two round trips), for an internet target the mean of 10 requests; "
         "velkor_latency_seconds has the idle round trip.",
     .of = [](const result_row &r) { return r.ping_ms; },
     .set = [](result_row &r, double v) { r.ping_ms = v; }},
    {.name = "jitter", .unit = "ms", .label = "jitter", .column = "jitter_ms",
     .member = "jitter_ms", .chart = "ms", .decimals = 3, .summarized = true,
     .metric = "velkor_jitter_seconds", .in_base_units = seconds_of,
     .metric_help = "Jitter of the last successful internet run.",
     .of = [](const result_row &r) { return r.jitter_ms; },
     .set = [](result_row &r, double v) { r.jitter_ms = v; }},
    {.name = "download", .unit = "Mbit/s", .label = "download", .column = "download_mbps",
     .member = "download_mbps", .chart = "Mbit/s", .decimals = 2, .summarized = true,
     .alert_title = "Download", .metric = "velkor_download_bytes_per_second",
     .in_base_units = bytes_of, .metric_help = "Download rate of the last successful run.",
     .of = [](const result_row &r) { return r.download_mbps; },
     .set = [](result_row &r, double v) { r.download_mbps = v; }, .trend = true},
    {.name = "upload", .unit = "Mbit/s", .label = "upload", .column = "upload_mbps",
     .member = "upload_mbps", .chart = "Mbit/s", .decimals = 2, .summarized = true,
     .alert_title = "Upload", .metric = "velkor_upload_bytes_per_second",
     .in_base_units = bytes_of,
     .metric_help = "Upload rate of the last successful run, as the receiver acknowledged it.",
     .of = [](const result_row &r) { return r.upload_mbps; },
     .set = [](result_row &r, double v) { r.upload_mbps = v; }},
    {.name = "idle_latency", .unit = "ms", .label = "idle", .column = "idle_median_ms",
     .member = "loaded.idle.median_ms", .chart = kLoadedChart, .decimals = 3, .probed = true,
     .summarized = true, .of = under<load::idle, kRoundTrip>,
     .set = set_under<load::idle, kRoundTrip>},
    {.name = "download_latency", .unit = "ms", .label = "during download",
     .column = "download_median_ms", .member = "loaded.download.median_ms",
     .chart = kLoadedChart, .decimals = 3, .probed = true, .alert_title = "DownloadLatency",
     .of = under<load::download, kRoundTrip>, .set = set_under<load::download, kRoundTrip>},
    {.name = "upload_latency", .unit = "ms", .label = "during upload",
     .column = "upload_median_ms", .member = "loaded.upload.median_ms", .chart = kLoadedChart,
     .decimals = 3, .probed = true, .alert_title = "UploadLatency",
     .of = under<load::upload, kRoundTrip>, .set = set_under<load::upload, kRoundTrip>},
    {.name = "under_load", .unit = "ms", .label = "under load", .member = "loaded.under_load_ms",
     .decimals = 3, .probed = true, .summarized = true,
     .of = [](const result_row &r) { return r.loaded ? r.loaded->under_load_ms() : std::nullopt; }},
    {.name = "rpm", .unit = "RPM", .label = "responsiveness", .column = "rpm",
     .member = "loaded.rpm", .decimals = 0, .probed = true, .summarized = true,
     .alert_title = "Responsiveness", .count = true, .metric = "velkor_responsiveness_rpm",
     .in_base_units = as_is,
     .metric_help = "Round trips per minute under load in the last successful run; confidence "
                    "is the draft's grade of it (a speed test's three-second phases are low).",
     .metric_label = "confidence",
     .label_of = [](const result_row &r) {
       return r.loaded && !r.loaded->rpm_confidence.empty() ? r.loaded->rpm_confidence
                                                             : std::string("low");
     },
     .of = [](const result_row &r) { return r.loaded ? r.loaded->rpm : std::nullopt; },
     .set =
         [](result_row &r, double v) {
           if (!r.loaded) r.loaded.emplace();
           r.loaded->rpm = v;
         }},
    {.name = "loss", .unit = "%", .label = "loss", .member = "loss_percent", .chart = "% loss",
     .decimals = 1, .probed = true, .summarized = true, .alert_title = "Loss", .share = true,
     .of = loss_percent, .bound = loss_bound_percent},
    // what the run cost a metered link, each way: in history, not charted or watched
    {.name = "bytes_sent", .unit = "B", .label = "sent", .member = "bytes_sent", .of = bytes_sent},
    {.name = "bytes_received", .unit = "B", .label = "received", .member = "bytes_received",
     .of = bytes_received},
    {.name = "idle_tls", .unit = "ms", .label = "idle", .column = "idle_tls_median_ms",
     .member = "loaded.idle.tls_median_ms", .chart = kTlsChart, .decimals = 3, .probed = true,
     .of = under<load::idle, kHandshake>, .set = set_under<load::idle, kHandshake>},
    {.name = "download_tls", .unit = "ms", .label = "during download",
     .column = "download_tls_median_ms", .member = "loaded.download.tls_median_ms",
     .chart = kTlsChart, .decimals = 3, .probed = true, .of = under<load::download, kHandshake>,
     .set = set_under<load::download, kHandshake>},
    {.name = "upload_tls", .unit = "ms", .label = "during upload",
     .column = "upload_tls_median_ms", .member = "loaded.upload.tls_median_ms",
     .chart = kTlsChart, .decimals = 3, .probed = true, .of = under<load::upload, kHandshake>,
     .set = set_under<load::upload, kHandshake>},
};

}  // namespace

std::span<const run_figure> run_figures() { return kFigures; }

namespace {

// What a run's stored result says beyond its columns, read once: a
// history row asks for its bytes each way and its route, three questions
// of one text, and the formats ask them row after row. The last text read
// on this thread is kept with its answers.
struct run_facts {
  std::optional<run_bytes> bytes;
  run_route route;
};

run_facts read_facts(const std::string &snapshot) {
  run_facts out;
  const std::optional<common::json_value> all = common::parse_json(snapshot);
  if (!all) return out;
  auto text = [&](const char *name) {
    const common::json_value *v = all->find(name);
    return v && v->kind == common::json_value::string ? v->text : std::string();
  };
  out.route = {text("server"), text("family"), text("address")};
  const common::json_value *bytes = all->find("bytes");
  const common::json_value *total = bytes ? bytes->find("total") : nullptr;
  const common::json_value *sent = total ? total->find("sent") : nullptr;
  const common::json_value *received = total ? total->find("received") : nullptr;
  if (sent && received && sent->kind == common::json_value::number &&
      received->kind == common::json_value::number) {
    out.bytes = run_bytes{sent->num, received->num};
  }
  return out;
}

const run_facts &facts_of(const result_row &r) {
  thread_local std::string read;
  thread_local run_facts facts;
  if (r.snapshot != read) {
    facts = r.snapshot.empty() ? run_facts{} : read_facts(r.snapshot);
    read = r.snapshot;
  }
  return facts;
}

}  // namespace

run_route route_of_run(const result_row &r) { return facts_of(r).route; }

std::optional<run_bytes> bytes_of_run(const result_row &r) { return facts_of(r).bytes; }

const std::vector<const run_figure *> &transfer_figures() {
  static const std::vector<const run_figure *> figures = [] {
    std::vector<const run_figure *> out;
    for (const run_figure &f : kFigures) {
      if (!f.probed && f.column) out.push_back(&f);
    }
    return out;
  }();
  return figures;
}

const run_figure *run_figure_named(std::string_view name) {
  for (const run_figure &f : kFigures) {
    if (name == f.name) return &f;
  }
  return nullptr;
}

std::string figures_json() {
  std::string out = "[";
  for (const run_figure &f : kFigures) {
    if (out.size() > 1) out += ',';
    auto text_or_null = [](const char *s) { return s ? common::json_quoted(s) : "null"; };
    out += "{\"name\":" + common::json_quoted(f.name) + ",\"label\":" + common::json_quoted(f.label) +
           ",\"unit\":" + common::json_quoted(f.unit) + ",\"member\":" + text_or_null(f.member) +
           ",\"chart\":" + text_or_null(f.chart) + ",\"decimals\":" +
           std::to_string(f.decimals) + ",\"probed\":" + (f.probed ? "true" : "false") +
           ",\"summarized\":" + (f.summarized ? "true" : "false") + ",\"watched\":" +
           (f.alert_title ? "true" : "false") + ",\"trend\":" + (f.trend ? "true" : "false") + "}";
  }
  return out + "]\n";
}

}  // namespace velkor::monitor
