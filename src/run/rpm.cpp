/*
 * Turns latency samples and interval values into a responsiveness figure, and paces the probes
 * that yield them. Trimmed means feed the combined round-trips-per-minute figure, while a series
 * smooths its values and judges when they have settled. Only the series keeps state; the other
 * functions depend on their arguments alone.
 */
#include "run/rpm.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace velkor::run::rpm {

void series::add(double value) {
  values_.push_back(value);
  const std::size_t n = std::min<std::size_t>(values_.size(), kMovingAverageIntervals);
  const double sum = std::accumulate(values_.end() - static_cast<long>(n), values_.end(), 0.0);
  averages_.push_back(sum / static_cast<double>(n));
}

// Stored in both vectors so that intervals(), which counts values_, stays right.
void series::add_moving_average(double average) {
  values_.push_back(average);
  averages_.push_back(average);
}

std::optional<double> series::moving_average() const {
  if (averages_.empty()) return std::nullopt;
  return averages_.back();
}

// Uses the population deviation of the newest four averages: 100, 100, 100, 110 deviate by about
// 4.33, within 5 % of 110 (5.5), so they are stable.
bool series::stable() const {
  if (averages_.size() < static_cast<std::size_t>(kMovingAverageIntervals)) return false;
  const auto last = averages_.end() - kMovingAverageIntervals;
  const double mean =
      std::accumulate(last, averages_.end(), 0.0) / kMovingAverageIntervals;
  double squares = 0;
  for (auto it = last; it != averages_.end(); ++it) squares += (*it - mean) * (*it - mean);
  const double deviation = std::sqrt(squares / kMovingAverageIntervals);
  return deviation <= kStabilityTolerance * std::fabs(averages_.back());
}

std::optional<double> trimmed_mean(std::vector<double> samples_ms) {
  if (samples_ms.empty()) return std::nullopt;
  std::sort(samples_ms.begin(), samples_ms.end());
  // Rounding up means nothing is dropped below 20 samples: 19 keep 19, 20 keep 19.
  auto kept = static_cast<std::size_t>(
      std::ceil(kTrimmedShareKept * static_cast<double>(samples_ms.size())));
  kept = std::max<std::size_t>(kept, 1);
  const double sum = std::accumulate(samples_ms.begin(), samples_ms.begin() + static_cast<long>(kept), 0.0);
  return sum / static_cast<double>(kept);
}

std::optional<double> responsiveness(std::optional<double> tcp_ms, std::optional<double> tls_ms,
                                     std::optional<double> http_ms, std::optional<double> self_ms) {
  double sum = 0;
  int terms = 0;
  for (const std::optional<double> &m : {tcp_ms, tls_ms, http_ms}) {
    if (m) {
      sum += *m;
      ++terms;
    }
  }
  if (terms == 0 || sum <= 0) return std::nullopt;
  // Dividing by the terms present keeps a missing TLS time from counting as zero. Means of 20, 20
  // and 50 ms give 60000 / 30 = 2000; with self at 60 ms the result is (2000 + 1000) / 2 = 1500.
  const double foreign = 60000.0 / (sum / terms);
  if (!self_ms || *self_ms <= 0) return foreign;
  return (foreign + 60000.0 / *self_ms) / 2;
}

confidence confidence_of(int intervals, bool goodput_stable, bool responsiveness_stable) {
  if (intervals < kMovingAverageIntervals) return confidence::low;
  return goodput_stable && responsiveness_stable ? confidence::high : confidence::medium;
}

const char *name_of(confidence c) {
  switch (c) {
    case confidence::low: return "low";
    case confidence::medium: return "medium";
    case confidence::high: return "high";
  }
  return "low";
}

const char *band_of(double rpm) {
  if (rpm < 300) return "poor";
  if (rpm < 1000) return "fair";
  if (rpm < 6000) return "good";
  return "excellent";
}

double probe_pairs_per_second(double goodput_bytes_per_s) {
  const double afforded = kProbeShare * goodput_bytes_per_s / (kForeignProbeBytes + kSelfProbeBytes);
  // The probe limit is halved because a pair is two probes, so at most 50 pairs.
  return std::clamp(afforded, 0.0, kMostProbesPerSecond / 2.0);
}

bool affords_probe_pair(long pairs_sent, double moved_bytes) {
  // Counts the pair about to be sent, so the first needs 120000 bytes moved.
  const double cost = static_cast<double>(pairs_sent + 1) * (kForeignProbeBytes + kSelfProbeBytes);
  return cost <= kProbeShare * moved_bytes;
}

}  // namespace velkor::run::rpm
