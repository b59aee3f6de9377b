#include "latency.h"

#include <algorithm>
#include <cmath>

namespace velkor::host {

std::optional<double> loaded_latency::under_load_ms() const {
  if (!download.median_ms) return upload.median_ms;
  if (!upload.median_ms) return download.median_ms;
  return std::max(*download.median_ms, *upload.median_ms);
}

std::optional<double> latency_figures::loss_ratio() const {
  if (!segments || !retransmitted || *segments <= 0) return std::nullopt;
  return static_cast<double>(*retransmitted) / *segments;
}

namespace {

// to a whole number of 1/per: a division by it is exact, so 12.345 reads 12.345
std::optional<double> rounded(const std::optional<double> &v, double per) {
  if (!v) return v;
  return std::round(*v * per) / per;
}

std::optional<double> number_in(const json_value &object, const char *name) {
  const json_value *v = object.find(name);
  if (!v || v->kind != json_value::number) return std::nullopt;
  return v->num;
}

int count_in(const json_value &object, const char *name) {
  return static_cast<int>(number_in(object, name).value_or(0));
}

std::optional<int> optional_count_in(const json_value &object, const char *name) {
  std::optional<double> v = number_in(object, name);
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

}  // namespace

std::optional<loaded_latency> read_loaded(const json_value *loaded) {
  if (!loaded || loaded->kind != json_value::object) return std::nullopt;
  loaded_latency l;
  for (load which : kLoads) {
    const json_value *phase = loaded->find(name_of(which));
    if (!phase || phase->kind != json_value::object) return std::nullopt;
    latency_figures &f = l.of(which);
    f.median_ms = number_in(*phase, "median_ms");
    f.p90_ms = number_in(*phase, "p90_ms");
    f.samples = count_in(*phase, "samples");
    f.probes = count_in(*phase, "probes");
    f.lost = count_in(*phase, "lost");
    f.sum_ms = number_in(*phase, "sum_ms").value_or(0);
    f.segments = optional_count_in(*phase, "segments");
    f.retransmitted = optional_count_in(*phase, "retransmitted");
    f.tls_median_ms = number_in(*phase, "tls_median_ms");
    f.tls_samples = count_in(*phase, "tls_samples");
  }
  l.rpm = number_in(*loaded, "rpm");
  return l;
}

const std::vector<latency_member> &latency_members() {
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
  };
  return members;
}

const std::vector<loaded_member> &loaded_members() {
  static const std::vector<loaded_member> members = {
      {"under_load_ms", [](const loaded_latency &l) { return rounded(l.under_load_ms(), 1000); }},
      {"rpm", [](const loaded_latency &l) { return rounded(l.rpm, 1); }},
  };
  return members;
}

std::string loaded_json(const loaded_latency &l) {
  std::string out = "{";
  for (load which : kLoads) {
    const latency_figures &f = l.of(which);
    if (out.size() > 1) out += ',';
    out += json_quoted(name_of(which)) + ":{";
    for (const latency_member &m : latency_members()) {
      if (out.back() != '{') out += ',';
      out += json_quoted(m.name) + ":";
      append_json_number(out, m.of(f));
    }
    out += '}';
  }
  for (const loaded_member &m : loaded_members()) {
    out += ',' + json_quoted(m.name) + ":";
    append_json_number(out, m.of(l));
  }
  return out + "}";
}

}  // namespace velkor::host
