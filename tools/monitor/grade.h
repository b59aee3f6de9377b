// A run's latency under load at a glance: the bufferbloat grades that
// DSLReports' speed test publishes (its FAQ 17930), A+ to F by the latency
// a loaded link adds to its idle round trip. The dashboard's cards show it,
// so that half a second of queueing never passes for a green "ok".
#ifndef VELKOR_MONITOR_GRADE_H
#define VELKOR_MONITOR_GRADE_H

#include <optional>
#include <span>

#include "latency.h"

namespace velkor::monitor {

struct grade_step {
  double below_ms;     // of added latency; the last step has none
  const char *letter;  // "A+", "A", ...
};
// The scale, best first: under 5 ms added A+, 30 A, 60 B, 200 C, 400 D, else F.
std::span<const grade_step> grade_scale();

struct bufferbloat_grade {
  const char *letter;
  double added_ms;  // the mean of the download's and the upload's medians above idle
};
// nullopt without an idle median and at least one loaded one.
std::optional<bufferbloat_grade> grade_of(const common::loaded_latency &l);

}  // namespace velkor::monitor

#endif  // VELKOR_MONITOR_GRADE_H
