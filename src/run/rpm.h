// The arithmetic of the IETF's "Responsiveness under Working Conditions"
// (draft-ietf-ippm-responsiveness-09): its parameters with their defaults,
// the moving average and its stability, the figure from the probes'
// trimmed means, the confidence and the band. Pure: no clock, no network.
#ifndef VELKOR_RUN_RPM_H
#define VELKOR_RUN_RPM_H

#include <optional>
#include <vector>

namespace velkor::run::rpm {

constexpr const char *kDraft = "draft-ietf-ippm-responsiveness-09";

constexpr int kMovingAverageIntervals = 4;    // MAD
constexpr double kIntervalSeconds = 5.0;      // ID
constexpr double kTrimmedShareKept = 0.95;    // TMP: the worst 5 % are dropped
constexpr double kStabilityTolerance = 0.05;  // SDT
constexpr int kStartConnections = 1;          // INP
constexpr int kAddedConnections = 1;          // INC, an interval
constexpr int kMostConnections = 16;          // MNP
constexpr int kMostProbesPerSecond = 100;     // MPS
constexpr double kProbeShare = 0.05;          // PTC: of the capacity, at most
// What a probe costs the path, as the draft reckons it: a foreign probe's
// new connection and TLS handshake, a self probe's request on a load
// connection.
constexpr double kForeignProbeBytes = 5000;
constexpr double kSelfProbeBytes = 1000;

// A series of moving averages over the last MAD intervals, one an
// interval: of a value taken each interval (the goodput), or given as they
// are (the responsiveness, whose average is the trimmed mean of the
// probes of those intervals together). It is stable once MAD moving
// averages have been taken and their standard deviation is within SDT of
// the newest.
class series {
 public:
  void add(double value);  // an interval's value, averaged with the last ones
  void add_moving_average(double average);
  int intervals() const { return static_cast<int>(values_.size()); }
  std::optional<double> moving_average() const;
  bool stable() const;

 private:
  std::vector<double> values_;
  std::vector<double> averages_;
};

// The one-sided trimmed mean of samples: the worst (largest) 5 % dropped,
// at least one kept; nullopt for none.
std::optional<double> trimmed_mean(std::vector<double> samples_ms);

// The figure, from the trimmed means of each kind of probe: the foreign
// one (TCP handshake, TLS handshake where there is one, the request on the
// new connection) averaged, and the self one (a request on a load
// connection); RPM = (60000 / foreign + 60000 / self) / 2. Without self
// samples, the foreign term alone; nullopt without foreign ones.
std::optional<double> responsiveness(std::optional<double> tcp_ms, std::optional<double> tls_ms,
                                     std::optional<double> http_ms, std::optional<double> self_ms);

enum class confidence { low, medium, high };
// Low while fewer intervals ran than the moving average spans; then
// medium until both goodput and responsiveness are stable, high once they
// are.
confidence confidence_of(int intervals, bool goodput_stable, bool responsiveness_stable);
const char *name_of(confidence c);  // "low", "medium", "high"

// "poor" (< 300), "fair" (< 1000), "good" (< 6000), "excellent".
const char *band_of(double rpm);

// Probe pairs (a foreign and a self probe) a second the path affords at
// goodput_bytes_per_s: at most PTC of it, and at most MPS probes.
double probe_pairs_per_second(double goodput_bytes_per_s);

// Whether one more probe pair keeps what the probes cost within PTC of the
// bytes the load has moved so far: the rate above follows the goodput of
// the interval so far, which a moment's burst overstates.
bool affords_probe_pair(long pairs_sent, double moved_bytes);

}  // namespace velkor::run::rpm

#endif  // VELKOR_RUN_RPM_H
