#include "grade.h"

#include <algorithm>
#include <limits>

namespace velkor::monitor {

namespace {

constexpr grade_step kScale[] = {
    {5, "A+"}, {30, "A"}, {60, "B"}, {200, "C"}, {400, "D"},
    {std::numeric_limits<double>::infinity(), "F"},
};

}  // namespace

std::span<const grade_step> grade_scale() { return kScale; }

std::optional<bufferbloat_grade> grade_of(const common::loaded_latency &l) {
  if (!l.idle.median_ms) return std::nullopt;
  double sum = 0;
  int phases = 0;
  for (const auto *loaded : {&l.download.median_ms, &l.upload.median_ms}) {
    if (!*loaded) continue;
    // a loaded median a hair below idle adds nothing, it takes nothing away
    sum += std::max(0.0, **loaded - *l.idle.median_ms);
    ++phases;
  }
  if (phases == 0) return std::nullopt;
  const double added = sum / phases;
  for (const grade_step &g : kScale) {
    if (added < g.below_ms) return bufferbloat_grade{g.letter, added};
  }
  return std::nullopt;  // not reached: the last step takes every figure
}

}  // namespace velkor::monitor
