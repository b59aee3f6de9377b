// The LAN tests as a measurement runs them, with the rules
// for what counts as a result: a transfer that moved nothing measured
// nothing, and a host that does not answer the ping is no velkor server.
#ifndef VELKOR_RUN_MEASURE_H
#define VELKOR_RUN_MEASURE_H

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <string>

#include "probes.h"
#include "snapshot.h"
#include "velkor.h"

namespace velkor::run {

// Why an internet run's snapshot is no result: a download or upload that
// moved nothing. Empty when both moved data; *which is the figure.
std::string zero_figure(const std::string &base, const snapshot &s, figure *which = nullptr);

// One LAN transfer through the library's client, timed and checked: a
// transfer that moved nothing, that the server ended before its time, or
// that returned later than its time (a healthy one returns within
// milliseconds of it: the peer stopped answering) did not measure the link.
struct transfer_outcome {
  double mbps = -1;       // the library's figure, or -1
  double seconds = 0;     // how long the call took
  std::string failure;    // why it is no result; empty for one
  int code = VELKOR_OK;   // and its code
};
transfer_outcome lan_transfer(const std::string &host, int port, int duration_ms, bool download);

// The rule for a transfer's time: why a call that took seconds for
// asked_seconds measured nothing of the link ("the server ended the
// download after 1.5 s of 5 s", "the upload stalled: the server stopped
// answering for more than 1 s"), or empty. server_answers() is asked only
// of a transfer that returned between one and two seconds late.
std::string transfer_time_fault(const char *what, double seconds, double asked_seconds,
                                const std::function<bool()> &server_answers,
                                int *code = nullptr);

// "5 s", "1.5 s": a duration in seconds as the failure texts write it.
std::string seconds_text(double seconds);

struct lan_outcome {
  std::string refused;  // the ping failed: not a velkor server, nothing more tried
  // the code of the refusal, else of the first transfer that failed:
  // VELKOR_E_SILENT for a peer that took the connection and said nothing
  int code = VELKOR_OK;
  double ping_ms = -1;
  double download_mbps = -1;
  double upload_mbps = -1;
  failures failed;      // the transfers that failed or moved nothing
  std::string stopped;  // the step a stop cut short: "ping", "download" or "upload"
  std::optional<loaded_latency> loaded;  // with probes: latency idle and under load
  bool complete() const { return refused.empty() && stopped.empty() && failed.empty(); }
  // What was measured, what failed, and where the run ended.
  run_progress progress() const;
};

// One ping exchange of the measurement's own first: a velkor server always
// answers it, so a host that does not is not one, its cause is named and
// nothing more is tried. Then, once the path is quiet, the library's ping
// and each transfer on its own, so that each failure is told apart; the
// upload waits for the path to be quiet again after the download. stop
// (a signal's) cuts the run short where it is: that step is neither
// measured nor failed. on_step hears of each step ("ping", "download",
// "upload") as it starts; note hears what the user should be told (a path
// that did not settle). With probes, latency is measured on connections
// of the measurement's own beside them: idle for about a second and through the
// ping, then under each transfer.
struct lan_run_hooks {
  std::function<void(const char *step)> on_step;
  std::function<void(const std::string &)> note;
};
lan_outcome run_lan_tests(const std::string &host, int port, int duration_ms,
                          const std::atomic<bool> &stop, bool probes = false,
                          const lan_run_hooks &hooks = {});

}  // namespace velkor::run

#endif  // VELKOR_RUN_MEASURE_H
