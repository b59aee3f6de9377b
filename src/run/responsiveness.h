// The responsiveness test as the IETF draft measures it (see run/rpm.h for
// its arithmetic): load raised over HTTP/2 connections, one more each
// interval until the goodput is stable, foreign probes on new connections
// and self probes multiplexed on a load connection chosen at random, and
// the figure once the responsiveness is stable too, with the confidence
// the intervals give it. Download and upload in turn, each its own score,
// or both at once for one.
#ifndef VELKOR_RUN_RESPONSIVENESS_H
#define VELKOR_RUN_RESPONSIVENESS_H

#include <optional>
#include <string>
#include <vector>

#include "core/call.h"
#include "run/nq.h"
#include "run/rpm.h"

namespace velkor::run {

// Which directions: in turn, one alone, or both at once.
enum class rpm_directions { in_turn, download, upload, together };

// A direction's run stops once it is stable, after this many intervals, or
// at the test's bound.
constexpr int kMostRpmIntervals = 8;

struct rpm_direction {
  const char *name = "";  // "download", "upload", "both"
  std::optional<double> rpm;
  // the one-sided trimmed means of each kind of probe over the last
  // intervals of the moving average, in ms
  std::optional<double> tcp_ms, tls_ms, http_ms, self_ms;
  std::optional<double> goodput_mbps;  // the moving average
  int connections = 0;
  int intervals = 0;
  bool goodput_stable = false;
  bool responsiveness_stable = false;
  rpm::confidence confidence = rpm::confidence::low;
  int foreign_probes = 0, self_probes = 0, lost_probes = 0;
  std::string lost_why;  // the last lost probe's cause, as libcurl gave it
  double probe_share = 0;  // of the bytes moved, the probes' as the draft reckons them
  double seconds = 0;
};

struct rpm_outcome {
  core::fault failure;
  bool cancelled = false;
  nq_endpoints endpoints;
  std::string http_version;  // the load connections': "2", "1.1"
  // where the self term came from: "requests" multiplexed on the load
  // connections, or "tcp_info", the kernel's estimate, where they cannot
  // be (HTTP/1.1)
  std::string self_from;
  std::vector<rpm_direction> directions;
};

// The test against url (a base URL, or a /.well-known/nq document), within
// most_seconds in all (0: the draft's; in turn, each direction half).
// Events go to c: "check" as the document is read; each direction's name
// about every 0.1 s (percent of its bound, its goodput so far in Mbit/s);
// and "rpm" after each interval (the RPM so far).
rpm_outcome run_responsiveness(const std::string &url, rpm_directions which, double most_seconds,
                               const core::call_context &c);

}  // namespace velkor::run

#endif  // VELKOR_RUN_RESPONSIVENESS_H
