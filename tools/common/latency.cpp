#include "latency.h"

namespace velkor::common {

namespace {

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
  if (const json_value *c = loaded->find("rpm_confidence"); c && c->kind == json_value::string) {
    l.rpm_confidence = c->text;
  }
  return l;
}

}  // namespace velkor::common
