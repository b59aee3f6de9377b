// The library's internet run as a measurement makes it, after
// the endpoint check: its progress events passed on and watched, and its
// figures checked before they count. A transfer phase whose bytes stopped
// growing while the server stopped answering measured nothing after that
// moment, however the library averages it: it is a failure, and so is a
// download or upload that moved nothing.
#ifndef VELKOR_RUN_INTERNET_RUN_H
#define VELKOR_RUN_INTERNET_RUN_H

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "measure.h"
#include "probes.h"
#include "velkor.h"

namespace velkor::run {

struct internet_event {
  const char *phase;  // "ping", "download", "upload", "complete"
  int percent;
  double value;       // ms for "ping", Mbit/s otherwise
  double seconds;     // since the run started
};

struct internet_outcome {
  std::string error;     // empty for a result
  int code = VELKOR_OK;  // the error's
  snapshot figures;      // the library's snapshot at the end
  std::string snapshot_text;  // the same, as the library wrote it
  run_progress progress;  // what was measured, and where the run ended
  std::optional<loaded_latency> loaded;  // with probes: latency idle and under load
  std::string unsettled;  // the path did not settle before idle: what to tell the user
};

// Runs the library's internet test against base, once the path to it is
// quiet; on_event hears every progress event on the run's thread. With
// probes, latency is measured beside it (about a second of idle probes
// first). stop (a signal's) cuts it short where it is. One run at a time
// per process: the library's progress callback carries no context.
internet_outcome run_internet(const std::string &base,
                              const std::function<void(const internet_event &)> &on_event,
                              bool probes, const std::atomic<bool> &stop);

// The library's record's phase as a load: what a probe sent now measures.
load load_of_phase(const snapshot &s);


// A transfer phase's progress, as its events tell it: (percent, Mbit/s so
// far). When its bytes stopped growing for good, the seconds into the
// phase at which they last grew; -1 when they grew to the end.
double stalled_after(const std::vector<std::pair<int, double>> &progress);

}  // namespace velkor::run

#endif  // VELKOR_RUN_INTERNET_RUN_H
