// Latency under load, measured beside the test's own transfers: a prober
// thread sends small requests of its own, about ten a second, to the same
// server while the run goes on, and times each round trip alone. The load
// connections carry the test's data and cannot be probed, so the probes
// ride on connections of their own, tagged with the phase of the run they
// were sent in (idle, download, upload); the load connections' own round
// trip is read from TCP.
#ifndef VELKOR_RUN_PROBES_H
#define VELKOR_RUN_PROBES_H

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/call.h"
#include "velkor.hpp"

namespace velkor::run {

// What a probe's stage times: a TCP connect, a TLS handshake, or a request
// answered on an open connection (HTTP, or the LAN test's ping exchange);
// and the load connections' own smoothed round trip, as TCP keeps it.
enum class stage { connect, tls, request, self };

// The figures of a phase's samples. The p90 is the nearest-rank one.
latency_figures figures_of(std::vector<double> samples_ms, int probes, int lost);

// 60,000 / the trimmed mean of samples_ms, the top 5 % trimmed; nullopt
// when there are none.
std::optional<double> rpm_of(std::vector<double> samples_ms);

// The mean of samples_ms with the slowest 5 % left out; nullopt for none.
std::optional<double> trimmed_mean(std::vector<double> samples_ms);

// The draft's weighting: each foreign stage's samples (empty where a stage
// was not timed, as TLS over http) and the self samples, all under load.
std::optional<double> responsiveness(const std::vector<double> &connect,
                                     const std::vector<double> &tls,
                                     const std::vector<double> &request,
                                     const std::vector<double> &self);

// What the probes found so far; shared by the prober thread and its owner.
class probe_log {
 public:
  void sample(load l, stage s, double ms);
  void probe(load l);  // one more sent
  void lose(load l);
  void segments(load l, int sent, int resent);  // of a probe connection, in l
  // What TCP has counted so far of the load connection cookie, which
  // sends in l (the upload): its segments count with the probes', so that
  // the phase's loss rests on hundreds of segments, not a few dozen.
  void load_segments(load l, std::uint64_t cookie, int sent, int resent);
  // How many of l's probes went unanswered since its last answered one.
  int unanswered_at_end(load l) const;
  std::optional<double> idle_median() const;
  // The figures so far; of the transfers, only those in completed
  // (kDownload, kUpload) are timed and weigh in the RPM and under load.
  loaded_latency figures(unsigned completed = kDownload | kUpload) const;

 private:
  mutable std::mutex mutex_;
  std::vector<double> samples_[3][4];  // by load, then stage
  int probes_[3] = {0, 0, 0};
  int lost_[3] = {0, 0, 0};
  int segments_[3] = {0, 0, 0};
  int retransmitted_[3] = {0, 0, 0};
  int unanswered_run_[3] = {0, 0, 0};
  std::map<std::uint64_t, std::pair<int, int>> load_segments_[3];  // by cookie: sent, resent
};



// The phases of a run as a prober saw them change. A probe's stage (a
// connect, a TLS handshake, a request) is a sample of the phase the probe
// was sent in when it ended in that phase too: one that spans a change of
// phase (the download's last connect as the upload starts) times neither.
class phase_timeline {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  void note(load now, time_point at);
  load at(time_point t) const;  // load::none before the first note
  // Whether a stage of a probe sent at sent, in phase tag, that ended
  // ended_ms after it, is a sample of tag.
  bool counts(load tag, time_point sent, double ended_ms) const;

 private:
  std::vector<std::pair<time_point, load>> changes_;  // a handful a run
};

// Waits until the log has about ten idle probes (about a second), or
// until cancelled() says so.
void sample_idle(const probe_log &log, const std::function<bool()> &cancelled);

// The bound after which a probe is lost: 2 s, or four times the idle
// median once that is larger.
int probe_bound_ms(std::optional<double> idle_median_ms);

// Probes base (an internet test's base URL) at about ten a second until
// stop() or destruction, open-loop: each tick sends whatever the answers
// before it are doing. A GET of BASE/empty on a new connection, timing
// its TCP connect and, for https, its TLS handshake; and a GET on a
// kept-alive connection (one of a few, the first idle one), timing
// request to first byte. Each is a sample of its own, taken as it ends: a
// probe still out when the run ends keeps the stages it finished.
// phase() tells what the run is doing now; load holds the run's load
// connections, whose own round trip is the self term.
class internet_prober {
 public:
  internet_prober(std::string base, const core::load_sockets &load_sockets, std::function<load()> phase,
                  int family = 0);
  ~internet_prober();
  internet_prober(const internet_prober &) = delete;
  internet_prober &operator=(const internet_prober &) = delete;

  void stop();  // ends the probes at once; safe from any thread, and again
  const probe_log &log() const;

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

// Probes a LAN test server the same way, open-loop, with ping exchanges of
// its own: each probe a new connection, its connect (SYN to SYN-ACK) one
// sample and the 'P' exchange on it another, several probes out at once
// when the round trips are long.
class lan_prober {
 public:
  lan_prober(std::string host, int port, const core::load_sockets &load_sockets,
             std::function<load()> phase);
  ~lan_prober();
  lan_prober(const lan_prober &) = delete;
  lan_prober &operator=(const lan_prober &) = delete;

  void stop();
  const probe_log &log() const;

  struct impl;

 private:
  std::unique_ptr<impl> impl_;
};

}  // namespace velkor::run

#endif  // VELKOR_RUN_PROBES_H
