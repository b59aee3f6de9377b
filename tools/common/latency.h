// Latency idle and under load as the hosts keep and show it: the figures
// of a measurement's "loaded" member, read back from the library's result,
// stored by the monitor and written out in its formats.
#ifndef VELKOR_TOOLS_COMMON_LATENCY_H
#define VELKOR_TOOLS_COMMON_LATENCY_H

#include <optional>
#include <string>
#include <vector>

#include "json.h"

namespace velkor::host {

enum class load { idle, download, upload };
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
  std::optional<double> loss_ratio() const;
};

struct loaded_latency {
  latency_figures idle, download, upload;
  std::optional<double> rpm;  // round trips a minute under load

  // The higher of the download's and the upload's median round trip: what
  // a run says of its latency under load in one figure.
  std::optional<double> under_load_ms() const;

  latency_figures &of(load l) { return l == load::idle ? idle : l == load::download ? download : upload; }
  const latency_figures &of(load l) const {
    return l == load::idle ? idle : l == load::download ? download : upload;
  }
};

// The library's "loaded" object; nullopt for null or anything else.
std::optional<loaded_latency> read_loaded(const json_value *loaded);

// The same figures as JSON, as the library writes them: {"idle":{"median_ms":
// ...},"download":{...},"upload":{...},"under_load_ms":N,"rpm":N}.
std::string loaded_json(const loaded_latency &l);

// The members of a phase's object in that JSON, in its order, each as the
// JSON writes it (rounded to what is measured: thousandths of a ms, a
// ratio to four places); what CSV and any other format show of a phase.
struct latency_member {
  const char *name;  // "median_ms"
  std::optional<double> (*of)(const latency_figures &);
};
const std::vector<latency_member> &latency_members();
// And the run's members after the phases': "under_load_ms", "rpm".
struct loaded_member {
  const char *name;
  std::optional<double> (*of)(const loaded_latency &);
};
const std::vector<loaded_member> &loaded_members();

}  // namespace velkor::host

#endif  // VELKOR_TOOLS_COMMON_LATENCY_H
