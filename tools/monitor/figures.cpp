#include "figures.h"

#include <iterator>

#include "json.h"

namespace velkor::monitor {

namespace {

using host::load;

// A figure the probes measure under one load (L): one of its phase's
// members (M), the median round trip or the median TLS handshake.
using phase_member = std::optional<double> host::latency_figures::*;
constexpr phase_member kRoundTrip = &host::latency_figures::median_ms;
constexpr phase_member kHandshake = &host::latency_figures::tls_median_ms;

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

// The segments TCP sent again, as a percentage, over the phases that sent
// enough of them to tell (the upload, whose own connections send, does;
// a phase of a few dozen probe segments does not); a run from before they
// were counted, by its unanswered probes.
std::optional<double> loss_percent(const result_row &run) {
  if (!run.loaded) return std::nullopt;
  int segments = 0, resent = 0, probes = 0, lost = 0;
  bool counted = true;
  for (load l : host::kLoads) {
    const host::latency_figures &f = run.loaded->of(l);
    counted = counted && f.segments && f.retransmitted;
    if (f.segments && f.retransmitted && *f.segments >= kEnoughSegments) {
      segments += *f.segments;
      resent += *f.retransmitted;
    }
    probes += f.probes;
    lost += f.lost;
  }
  if (counted) return segments > 0 ? std::optional(100.0 * resent / segments) : std::nullopt;
  if (probes == 0) return std::nullopt;
  return 100.0 * lost / probes;
}

// A division by 1000 is exact where a multiplication by 0.001 is not, so
// 12.5 ms reads 0.0125 s; a megabit is exactly 125000 bytes.
double seconds_of(double ms) { return ms / 1000; }
double bytes_of(double mbps) { return mbps * 125000; }
double as_is(double v) { return v; }

constexpr const char *kLoadedChart = "ms under load";
// apart from the round trips: a handshake is CPU as much as the path
constexpr const char *kTlsChart = "ms TLS handshake";

// clang-format off
const run_figure kFigures[] = {
    {"ping", "ms", "ping", "ping_ms", "ping_ms", "ms", 3, false, true, "Ping", false,
     "velkor_ping_seconds", seconds_of,
     "The library's ping of the last successful run: for a LAN target a new connection and a "
     "one-byte exchange (two round trips), for an internet target the mean of 10 requests; "
     "velkor_latency_seconds has the idle round trip.",
     [](const result_row &r) { return r.ping_ms; },
     [](result_row &r, double v) { r.ping_ms = v; }},
    {"jitter", "ms", "jitter", "jitter_ms", "jitter_ms", "ms", 3, false, true, nullptr, false,
     "velkor_jitter_seconds", seconds_of, "Jitter of the last successful internet run.",
     [](const result_row &r) { return r.jitter_ms; },
     [](result_row &r, double v) { r.jitter_ms = v; }},
    {"download", "Mbit/s", "download", "download_mbps", "download_mbps", "Mbit/s", 2, false, true, "Download", false,
     "velkor_download_bytes_per_second", bytes_of, "Download rate of the last successful run.",
     [](const result_row &r) { return r.download_mbps; },
     [](result_row &r, double v) { r.download_mbps = v; }, true},
    {"upload", "Mbit/s", "upload", "upload_mbps", "upload_mbps", "Mbit/s", 2, false, true, "Upload", false,
     "velkor_upload_bytes_per_second", bytes_of,
     "Upload rate of the last successful run, as the receiver acknowledged it.",
     [](const result_row &r) { return r.upload_mbps; },
     [](result_row &r, double v) { r.upload_mbps = v; }},
    {"idle_latency", "ms", "idle", "idle_median_ms", "loaded.idle.median_ms", kLoadedChart, 3, true, true, nullptr, false,
     nullptr, nullptr, nullptr, under<load::idle, kRoundTrip>, set_under<load::idle, kRoundTrip>},
    {"download_latency", "ms", "during download", "download_median_ms",
     "loaded.download.median_ms", kLoadedChart, 3, true, false,
     "DownloadLatency", false, nullptr, nullptr, nullptr,
     under<load::download, kRoundTrip>, set_under<load::download, kRoundTrip>},
    {"upload_latency", "ms", "during upload", "upload_median_ms",
     "loaded.upload.median_ms", kLoadedChart, 3, true, false,
     "UploadLatency", false, nullptr, nullptr, nullptr,
     under<load::upload, kRoundTrip>, set_under<load::upload, kRoundTrip>},
    {"under_load", "ms", "under load", nullptr, "loaded.under_load_ms", nullptr, 3, true, true, nullptr, false, nullptr, nullptr, nullptr,
     [](const result_row &r) { return r.loaded ? r.loaded->under_load_ms() : std::nullopt; },
     nullptr},
    {"rpm", "RPM", "responsiveness", "rpm", "loaded.rpm", nullptr, 0, true, true, nullptr, false,
     "velkor_responsiveness_rpm", as_is,
     "Round trips per minute under load in the last successful run.",
     [](const result_row &r) { return r.loaded ? r.loaded->rpm : std::nullopt; },
     [](result_row &r, double v) {
       if (!r.loaded) r.loaded.emplace();
       r.loaded->rpm = v;
     }},
    {"loss", "%", "loss", nullptr, "loss_percent", "% loss", 1, true, false, "Loss", true, nullptr, nullptr, nullptr,
     loss_percent, nullptr},
    {"idle_tls", "ms", "idle", "idle_tls_median_ms", "loaded.idle.tls_median_ms", kTlsChart, 3, true, false,
     nullptr, false, nullptr, nullptr, nullptr, under<load::idle, kHandshake>, set_under<load::idle, kHandshake>},
    {"download_tls", "ms", "during download", "download_tls_median_ms",
     "loaded.download.tls_median_ms", kTlsChart, 3, true, false, nullptr, false, nullptr, nullptr,
     nullptr, under<load::download, kHandshake>, set_under<load::download, kHandshake>},
    {"upload_tls", "ms", "during upload", "upload_tls_median_ms", "loaded.upload.tls_median_ms",
     kTlsChart, 3, true, false, nullptr, false, nullptr, nullptr, nullptr, under<load::upload, kHandshake>,
     set_under<load::upload, kHandshake>},
};
// clang-format on

}  // namespace

std::span<const run_figure> run_figures() { return kFigures; }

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
    auto text_or_null = [](const char *s) { return s ? host::json_quoted(s) : "null"; };
    out += "{\"name\":" + host::json_quoted(f.name) + ",\"label\":" + host::json_quoted(f.label) +
           ",\"unit\":" + host::json_quoted(f.unit) + ",\"member\":" + text_or_null(f.member) +
           ",\"chart\":" + text_or_null(f.chart) + ",\"decimals\":" +
           std::to_string(f.decimals) + ",\"probed\":" + (f.probed ? "true" : "false") +
           ",\"summarized\":" + (f.summarized ? "true" : "false") + ",\"watched\":" +
           (f.alert_title ? "true" : "false") + ",\"trend\":" + (f.trend ? "true" : "false") + "}";
  }
  return out + "]\n";
}

}  // namespace velkor::monitor
