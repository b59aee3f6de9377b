// C++ over velkor.h: the measurement result's figures by name and its
// latency figures as a record, for a C++ host that reads what
// velkor_measure_json() gives, and the base URL as the library takes it.
// Header-only: it adds no symbol to the library, and the library writes
// its result from these same definitions.
#ifndef VELKOR_HPP
#define VELKOR_HPP

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "velkor.h"

namespace velkor {

// ---- The record's figures ----------------------------------------------------

// The figures of a run, in the order a summary shows them.
enum figure : unsigned {
  kPing = 1,
  kJitter = 2,
  kDownload = 4,
  kUpload = 8,
  kDuration = 16,
  kLan = kPing | kDownload | kUpload | kDuration,
  kInternet = kLan | kJitter,
};
constexpr figure kFigures[] = {kPing, kJitter, kDownload, kUpload, kDuration};

struct figure_names {
  figure f;
  const char *name;    // "ping", "jitter", "download", "upload", "duration"
  const char *member;  // its member in the record and the result: "ping_ms"...
};
constexpr figure_names kFigureNames[] = {
    {kPing, "ping", "ping_ms"},
    {kJitter, "jitter", "jitter_ms"},
    {kDownload, "download", "download_mbps"},
    {kUpload, "upload", "upload_mbps"},
    {kDuration, "duration", "duration_ms"},
};

constexpr const figure_names &names_of(figure f) {
  for (const figure_names &n : kFigureNames) {
    if (n.f == f) return n;
  }
  return kFigureNames[0];
}
constexpr const char *name_of(figure f) { return names_of(f).name; }
constexpr const char *member_of(figure f) { return names_of(f).member; }

// The figures a phase of a run yields: "ping" the ping (and the internet
// test's jitter), "download" and "upload" their rates.
constexpr unsigned figures_of_phase(std::string_view phase) {
  if (phase == "ping") return kPing | kJitter;
  if (phase == "download") return kDownload;
  if (phase == "upload") return kUpload;
  return 0;
}

// ---- Latency idle and under load ------------------------------------------------

enum class load { idle, download, upload, none };
// The loads a run is probed under, in the order they come, and their names.
constexpr load kLoads[] = {load::idle, load::download, load::upload};
constexpr const char *kLoadNames[] = {"idle", "download", "upload"};
inline const char *name_of(load l) { return kLoadNames[static_cast<int>(l)]; }

// One phase's round trips.
struct latency_figures {
  std::optional<double> median_ms;  // of the connects and requests: round trips
  std::optional<double> p90_ms;
  int samples = 0;  // round trips timed
  int probes = 0;   // probes sent, answered or not
  int lost = 0;     // probes not answered within the bound
  double sum_ms = 0;  // of the round trips timed
  // The segments the probes' connections sent, and how many of them TCP
  // sent again: the path's loss as TCP saw it. Unknown for runs measured
  // before it was counted.
  std::optional<int> segments, retransmitted;
  // The TLS handshakes of https probes, apart: they are CPU as much as
  // round trips.
  std::optional<double> tls_median_ms;
  int tls_samples = 0;

  // retransmitted / segments, once there were any
  std::optional<double> loss_ratio() const {
    if (!segments || !retransmitted || *segments <= 0) return std::nullopt;
    return static_cast<double>(*retransmitted) / *segments;
  }
  // For none resent, what "0" can claim: the loss is under 3 / segments,
  // 95 % sure (the rule of three); nullopt where one was resent, or none
  // was counted.
  std::optional<double> loss_bound() const {
    if (!segments || !retransmitted || *segments <= 0 || *retransmitted > 0) return std::nullopt;
    return 3.0 / *segments;
  }
};

struct loaded_latency {
  latency_figures idle, download, upload;
  // Round trips per minute under load, weighted as the IETF's
  // responsiveness draft weighs them: 60,000 over half the mean of the
  // foreign stages' trimmed means (connect, TLS, request) and half the
  // load connections' own (self) round trip; without self samples, over
  // the foreign mean alone.
  std::optional<double> rpm;
  // How far the RPM may be trusted, as the draft grades it ("low",
  // "medium", "high"); the speed test's three-second phases are "low" by
  // the draft's own rule, fewer intervals than its moving average spans.
  std::string rpm_confidence;

  // The higher of the download's and the upload's median round trip: what
  // a run says of its latency under load in one figure.
  std::optional<double> under_load_ms() const {
    if (!download.median_ms) return upload.median_ms;
    if (!upload.median_ms) return download.median_ms;
    return std::max(*download.median_ms, *upload.median_ms);
  }

  latency_figures &of(load l) { return l == load::idle ? idle : l == load::download ? download : upload; }
  const latency_figures &of(load l) const {
    return l == load::idle ? idle : l == load::download ? download : upload;
  }
};

// To a whole number of 1/per: a division by it is exact, so 12.345 reads 12.345.
inline std::optional<double> rounded(const std::optional<double> &v, double per) {
  if (!v) return v;
  return std::round(*v * per) / per;
}

// The members of a phase's object in the result's "loaded", in its order,
// each as the result writes it (rounded to what is measured: thousandths of
// a ms, a ratio to four places); what CSV and any other format show of a
// phase.
struct latency_member {
  const char *name;  // "median_ms"
  std::optional<double> (*of)(const latency_figures &);
  // not among the figures a host shows of a phase: a sum for its own sums
  bool summed = false;
};
inline const std::vector<latency_member> &latency_members() {
  using f = const latency_figures &;
  static const std::vector<latency_member> members = {
      {"median_ms", [](f x) { return rounded(x.median_ms, 1000); }},
      {"p90_ms", [](f x) { return rounded(x.p90_ms, 1000); }},
      {"samples", [](f x) { return std::optional<double>(x.samples); }},
      {"probes", [](f x) { return std::optional<double>(x.probes); }},
      {"lost", [](f x) { return std::optional<double>(x.lost); }},
      {"loss_ratio", [](f x) { return rounded(x.loss_ratio(), 10000); }},
      {"segments", [](f x) {
         return x.segments ? std::optional<double>(*x.segments) : std::nullopt;
       }},
      {"retransmitted", [](f x) {
         return x.retransmitted ? std::optional<double>(*x.retransmitted) : std::nullopt;
       }},
      {"tls_median_ms", [](f x) { return rounded(x.tls_median_ms, 1000); }},
      {"tls_samples", [](f x) { return std::optional<double>(x.tls_samples); }},
      // for a host that sums round trips across runs (a Prometheus summary)
      {"sum_ms", [](f x) { return rounded(x.sum_ms, 1000); }, true},
  };
  return members;
}
// And the run's members after the phases': "under_load_ms", "rpm".
struct loaded_member {
  const char *name;
  std::optional<double> (*of)(const loaded_latency &);
};
inline const std::vector<loaded_member> &loaded_members() {
  static const std::vector<loaded_member> members = {
      {"under_load_ms", [](const loaded_latency &l) { return rounded(l.under_load_ms(), 1000); }},
      {"rpm", [](const loaded_latency &l) { return rounded(l.rpm, 1); }},
  };
  return members;
}

// The figures as the result's "loaded" writes them: {"idle":{"median_ms":
// ...},"download":{...},"upload":{...},"under_load_ms":N,"rpm":N,
// "rpm_confidence":WORD}, with null for what was not counted (and no
// confidence without an RPM); with sums, each phase's sum_ms too. Its
// names are plain words: none needs escaping.
inline std::string loaded_json(const loaded_latency &l, bool sums = false) {
  auto number = [](std::string &out, const std::optional<double> &v) {
    if (!v || !std::isfinite(*v)) {
      out += "null";
      return;
    }
    char text[32];
    out.append(text, std::to_chars(text, text + sizeof text, *v).ptr);
  };
  std::string out = "{";
  for (load which : kLoads) {
    if (out.size() > 1) out += ',';
    out += std::string("\"") + name_of(which) + "\":{";
    for (const latency_member &m : latency_members()) {
      if (m.summed && !sums) continue;
      if (out.back() != '{') out += ',';
      out += std::string("\"") + m.name + "\":";
      number(out, m.of(l.of(which)));
    }
    out += '}';
  }
  for (const loaded_member &m : loaded_members()) {
    out += std::string(",\"") + m.name + "\":";
    number(out, m.of(l));
  }
  // a plain word: none needs escaping
  if (l.rpm && !l.rpm_confidence.empty()) out += ",\"rpm_confidence\":\"" + l.rpm_confidence + "\"";
  return out + "}";
}

// ---- The internet test's base URL -----------------------------------------------

// The longest base URL the library keeps, in bytes.
constexpr std::size_t kMaxBaseUrl = 255;

// The base URL as the library takes it: an http or https URL without its
// trailing slashes, and no longer than the record keeps. A query or a
// fragment has no place in it, since "/empty" and "/garbage" are appended,
// and neither has a space or a control character. nullopt, with *why, for
// none. The library parses what passes once more (its host and port) before
// it sends anything.
inline std::optional<std::string> base_url(const std::string &url, std::string *why) {
  auto starts_with_scheme = [&](std::string_view scheme) {
    if (url.size() < scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      const char c = url[i];
      if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) != scheme[i]) return false;
    }
    return true;
  };
  const bool unprintable = std::any_of(url.begin(), url.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b <= 0x20 || b == 0x7F;
  });
  if (unprintable) {
    *why = "a base URL has no spaces or control characters";
    return std::nullopt;
  }
  if (url.find_first_of("?#") != std::string::npos) {
    *why = "a base URL takes no query or fragment, not '" + url +
           "': the test asks for BASE/empty and BASE/garbage";
    return std::nullopt;
  }
  std::string base = url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  if (base.empty()) {
    *why = "a base URL such as http://HOST:8080 is needed, not '" + url + "'";
    return std::nullopt;
  }
  if (!starts_with_scheme("http://") && !starts_with_scheme("https://")) {
    *why = "the internet test speaks only HTTP and HTTPS: a base URL such as http://HOST:8080 "
           "is needed, not '" + url + "'";
    return std::nullopt;
  }
  if (base.size() > kMaxBaseUrl) {
    *why = "the base URL is longer than " + std::to_string(kMaxBaseUrl) + " bytes";
    return std::nullopt;
  }
  return base;
}

}  // namespace velkor

#endif  // VELKOR_HPP
